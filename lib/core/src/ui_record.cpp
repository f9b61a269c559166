/*
 * Turns stored session events into compact display records for a chat view and writes them as JSON
 * text. ui_record drops event kinds that have no display form, then copies the event's type and
 * selected fields. Large JSON is clipped to a size budget and long text to a character prefix.
 * ui_chat merges runs of assistant text into one record, and write_ui_records emits the array.
 * Approval and question events get card data from question_display and from tap_cards, which calls
 * the supplied email draft callback.
 */
#include "bramble/core/ui_record.hpp"

#include "bramble/core/json_text.hpp"
#include "bramble/core/time.hpp"
#include "bramble/ui_components/event_payloads.hpp"
#include "bramble/ui_components/stored_form.hpp"

namespace bramble::core {
namespace {

using nlohmann::json;

// These budgets are consumed by clip as an estimate of serialized size.
constexpr std::uint64_t kArgumentsBudget = 2000;
constexpr std::uint64_t kTaskListBudget = 8000;
constexpr std::size_t kLongTextChars = 2000;
constexpr std::uint64_t kClippedTextChars = 240;
constexpr std::string_view kOlderQuestionNote = "This question was asked in an older version of Tidemark.";

// A saturating subtraction, so the budget stops at zero instead of wrapping.
void lower(std::uint64_t& budget, std::uint64_t by) { budget = by > budget ? 0 : budget - by; }

// clip takes the budget by reference and uses it up. Passing a copy gives each field its own fresh
// budget.
json clipped(const json& value, std::uint64_t budget) { return clip(value, budget); }

json path_list(const auto& refs) {
  json list = json::array();
  for (const auto& ref : refs) list.push_back(json{{"path", ref.path}});
  return list;
}

// Fields are copied per event kind. A kind not listed here keeps only its "type".
json display_copy(const Event& event, const EmailDraftCard& email_draft) {
  json out{{"type", tag_name(event.tag())}};
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Event::UserMessage>) {
          out["text"] = e.text;
          out["attachments"] = path_list(e.attachments);
        } else if constexpr (std::is_same_v<E, Event::ScheduledRunStarted>) {
          out["task_name"] = e.task_name;
          out["scheduled_for"] = format_utc_z(e.scheduled_for);
        } else if constexpr (std::is_same_v<E, Event::TaskRunStarted>) {
          out["task_name"] = e.task_name;
        } else if constexpr (std::is_same_v<E, Event::SkillInvoked>) {
          out["name"] = e.name;
          out["found"] = e.found;
        } else if constexpr (std::is_same_v<E, Event::AssistantText>) {
          out["text"] = e.text;
        } else if constexpr (std::is_same_v<E, Event::ToolCall>) {
          out["id"] = e.id;
          out["name"] = e.name;
          out["args"] = clipped(e.args, kArgumentsBudget);
        } else if constexpr (std::is_same_v<E, Event::ToolResult>) {
          out["id"] = e.id;
          out["ok"] = e.ok;
          out["content"] = clipped(e.content, kArgumentsBudget);
          out["provenance"] = path_list(e.provenance);
        } else if constexpr (std::is_same_v<E, Event::ApprovalRequested>) {
          out["id"] = e.id;
          out["summary"] = e.summary;
          out["justification"] = e.justification;
          out["reasons"] = e.reasons;
          out["preview"] = e.preview ? json{{"path", e.preview->path}} : json(nullptr);
          // tap_cards may add "docx" and "email" members to the same object.
          tap_cards(out, e.kind, e.resolved, e.args, e.tainted, email_draft);
        } else if constexpr (std::is_same_v<E, Event::ApprovalResolved>) {
          out["id"] = e.id;
          out["approved"] = e.approved;
        } else if constexpr (std::is_same_v<E, Event::QuestionAsked>) {
          // Replaces the whole object; question_display sets its own "type".
          out = question_display(e.id, e.card, e.tainted);
        } else if constexpr (std::is_same_v<E, Event::QuestionAnswered>) {
          out["id"] = e.id;
          out["answers"] = e.reply ? json(e.reply->value) : json(nullptr);
        } else if constexpr (std::is_same_v<E, Event::TaskListUpdated>) {
          out["tasks"] = clipped(e.tasks, kTaskListBudget);
        } else if constexpr (std::is_same_v<E, Event::FileStaged>) {
          out["path"] = e.path;
        } else if constexpr (std::is_same_v<E, Event::FileWritten>) {
          out["path"] = e.path;
          out["bytes"] = e.bytes;
        } else if constexpr (std::is_same_v<E, Event::MemoryUpdated>) {
          out["diff"] = prefix(e.diff, kLongTextChars);
        } else if constexpr (std::is_same_v<E, Event::Error>) {
          out["kind"] = error_kind_name(e.kind);
          out["message"] = prefix(e.message, kLongTextChars);
          out["request_id"] = e.request_id ? json(*e.request_id) : json(nullptr);
        } else if constexpr (std::is_same_v<E, Event::TurnEnded>) {
          out["reason"] = turn_end_reason_name(e.reason);
        }
      },
      event.kind);
  return out;
}

// The listed kinds are dropped from the chat. Any other tag gets a display record, including tags
// added later.
bool has_ui_record(EventTag tag) {
  switch (tag) {
    case EventTag::session_started:
    case EventTag::session_renamed:
    case EventTag::assistant_thinking:
    case EventTag::assistant_reasoning:
    case EventTag::hook_decision:
    case EventTag::execution_started:
    case EventTag::file_renamed:
    case EventTag::file_trashed:
    case EventTag::outside_content_loaded:
    case EventTag::usage:
    case EventTag::compaction:
    case EventTag::session_ended:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string write_ui_record(const UiRecord& record) {
  // The JSON is built by hand: seq is written as a bare number, and ts is quoted through
  // append_json_string.
  std::string out = "{\"seq\":" + std::to_string(record.seq) + ",\"ts\":";
  append_json_string(out, record.ts);
  out += ",\"event\":";
  append_json_value(out, record.event);
  out += '}';
  return out;
}

std::string write_ui_records(std::span<const UiRecord> records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += write_ui_record(records[i]);
  }
  out += ']';
  return out;
}

std::optional<UiRecord> ui_record(const EventRecord& record, const EmailDraftCard& email_draft) {
  if (!has_ui_record(record.event.tag())) return std::nullopt;
  return UiRecord{record.seq, format_utc_z(record.ts), display_copy(record.event, email_draft)};
}

std::vector<UiRecord> ui_chat(std::span<const EventRecord> records, const EmailDraftCard& email_draft) {
  std::vector<UiRecord> out;
  for (const auto& record : records) {
    auto ui = ui_record(record, email_draft);
    if (!ui) continue;
    // Consecutive AssistantText events merge: the text is concatenated and seq moves to the latest
    // event, while ts keeps the first. Events with no display record never enter out, so they do
    // not break a merge.
    if (auto* text = record.event.get_if<Event::AssistantText>(); text && !out.empty()) {
      json& last = out.back().event;
      if (last.value("type", "") == "assistant_text" && last.contains("text") && last["text"].is_string()) {
        last["text"] = last["text"].get<std::string>() + text->text;
        out.back().seq = record.seq;
        continue;
      }
    }
    out.push_back(std::move(*ui));
  }
  return out;
}

// Counts characters by skipping continuation bytes. Text with at most n characters is returned
// unchanged. Otherwise the first n characters are kept and an ellipsis is added, so n = 3 turns
// "abcdef" into "abc…". With n = 0, any non-empty text becomes just the ellipsis.
std::string prefix(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (chars == n) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

// Copies value within the budget and lowers the budget by an estimate of serialized size. A string
// costs its length plus 2, an array costs 2, each member costs its key length plus 4, and each
// scalar costs 8.
json clip(const json& value, std::uint64_t& budget) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Strings are cut at min(budget, 240) characters, and the budget is charged the copy's byte
    // length. For example, with budget 2000, a 500-character ASCII string becomes 240 characters
    // plus a 3-byte ellipsis, and the budget drops by 245 to 1755.
    std::string copy = prefix(text, static_cast<std::size_t>(std::min(budget, kClippedTextChars)));
    lower(budget, copy.size() + 2);
    return copy;
  }
  if (value.is_array()) {
    json list = json::array();
    for (const auto& element : value) {
      // Once the budget reaches zero, the remaining elements are dropped. An element that has
      // already started is still copied, clipped.
      if (budget == 0) break;
      list.push_back(clip(element, budget));
    }
    lower(budget, 2);
    return list;
  }
  if (value.is_object()) {
    json object = json::object();
    auto copy_members = [&](bool nested) {
      for (const auto& [key, member] : value.items()) {
        if (member.is_structured() != nested) continue;
        if (budget == 0) return;
        lower(budget, key.size() + 4);
        object[key] = clip(member, budget);
      }
    };
    // Scalar members are copied before nested ones, so small fields survive when large ones use up
    // the budget.
    copy_members(false);
    copy_members(true);
    return object;
  }
  // Numbers, booleans and null are kept whole at a cost of 8 each.
  lower(budget, 8);
  return value;
}

// If the card is missing or cannot be read, the record carries a null card and a fallback note,
// and has no "tainted" member.
json question_display(std::string_view call_id, const std::optional<CardPayload>& card, bool tainted) {
  if (card) {
    if (auto read = ui_components::card::from_payload(*card)) {
      return json{{"type", "question_asked"},
                  {"id", call_id},
                  {"card", ui_components::card::to_json(*read)},
                  {"tainted", tainted}};
    }
  }
  return json{{"type", "question_asked"}, {"id", call_id}, {"card", nullptr}, {"fallback", kOlderQuestionNote}};
}

void tap_cards(json& display, std::string_view kind, const std::optional<json>& resolved,
               const std::optional<json>& args, bool tainted, const EmailDraftCard& email_draft) {
  // For edit_docx, four named members are copied from args. A member is null when it is missing or
  // when args is not an object.
  if (kind == "edit_docx" && args) {
    json docx = json::object();
    for (const char* member : {"target", "overwrite", "author", "previews"}) {
      auto found = args->is_object() ? args->find(member) : args->end();
      docx[member] = found != args->end() ? *found : json(nullptr);
    }
    display["docx"] = std::move(docx);
  }
  // An email card is added only when resolved arguments and a callback are both present and the
  // callback returns a card. The card is then stamped with the tainted flag.
  if (resolved && email_draft) {
    if (auto card = email_draft(kind, *resolved, args)) {
      (*card)["tainted"] = tainted;
      display["email"] = std::move(*card);
    }
  }
}

}  // namespace bramble::core
