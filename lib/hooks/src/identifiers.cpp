/*
 * Finds and masks long digit sequences in text and in JSON message payloads, and locates http(s)
 * URLs in plain text. digit_runs feeds redact_identifiers, which replaces each qualifying run with
 * a numbered placeholder. redact_json walks a payload tree and applies that masking to every
 * string. Before it runs, call_names maps each tool_call id to its tool name, so a tool_result can
 * use the same per-tool reference keys as its call. Strings under those keys are left whole, as
 * are image objects and any id, call_id and encrypted_content members outside them.
 */
#include "bramble/hooks/identifiers.hpp"

#include "bramble/hooks/text.hpp"

#include <algorithm>
#include <array>

namespace bramble::hooks {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bounds-checked, so callers may probe past the end, as with at + 2 after a separator.
bool digit_at(std::string_view text, std::size_t at) { return at < text.size() && is_digit(text[at]); }

// Length of the Unicode white-space character at `at` (0 when there is none): the URL
// pattern's \s is Unicode-aware.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  // Invalid or truncated UTF-8 decodes as U+FFFD with length 1, which is not a space, so a stray
  // byte stays part of a URL body.
  auto [cp, length] = decode_char(text, at);
  return is_unicode_space(cp) ? length : 0;
}

// Characters that end a URL body besides white space, so a closing bracket, quote or backslash
// right after a link is not part of the match.
bool url_stop(char c) {
  switch (c) {
    case '"': case '\'': case '<': case '>': case '(': case ')': case '[': case ']':
    case '{': case '}': case '`': case '|': case '\\': case '^':
      return true;
    default:
      return false;
  }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `prefix` must already be lower case, since only the text side is folded.
bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix) {
  if (at + prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(text[at + i]) != prefix[i]) return false;
  return true;
}

// End of the URL body starting at `at` (== at when no character of it can follow).
std::size_t url_body_end(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    if (url_stop(text[at]) || white_space_at(text, at) > 0) break;
    ++at;
  }
  return at;
}

// A disengaged optional means no keys apply, so nothing is exempt.
bool in_keys(std::optional<std::span<const std::string_view>> keys, std::string_view key) {
  return keys && std::ranges::find(*keys, key) != keys->end();
}

// True for a string, or for an array or object whose elements are all strings, including an empty
// one; a number, boolean, null or nested container anywhere makes it false.
bool texts_only(const nlohmann::json& value) {
  if (value.is_string()) return true;
  if (value.is_array() || value.is_object()) {
    return std::ranges::all_of(value, [](const nlohmann::json& item) { return item.is_string(); });
  }
  return false;
}

// Returns a pointer into `object` only when the member exists and is a string, so callers test
// presence and type at once; the pointer lives as long as that member.
const std::string* text_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// One tool and the argument or result keys whose plain string values are exempt from masking for
// that tool.
struct ReferenceRow {
  std::string_view tool;
  std::span<const std::string_view> keys;
};

constexpr std::array<std::string_view, 2> kListFiles{"folder", "files"};
constexpr std::array<std::string_view, 1> kPath{"path"};
constexpr std::array<std::string_view, 2> kFromTo{"from", "to"};
constexpr std::array<std::string_view, 2> kDelete{"path", "trash_path"};
constexpr std::array<std::string_view, 3> kCreateDocx{"filename", "path", "preview"};
constexpr std::array<std::string_view, 3> kEditDocx{"path", "original", "previous_version"};
constexpr std::array<std::string_view, 2> kCreatePdf{"filename", "path"};
constexpr std::array<std::string_view, 3> kCreateHtml{"filename", "path", "previous_version"};
constexpr std::array<std::string_view, 4> kRunPython{"inputs", "output_files", "path", "previous_version"};
constexpr std::array<std::string_view, 4> kCreateDashboard{"path", "folder", "previous_version", "previous_files"};
constexpr std::array<std::string_view, 3> kUpdateDashboard{"path", "folder", "previous_version"};
constexpr std::array<std::string_view, 1> kLoadSkill{"resources"};
constexpr std::array<std::string_view, 3> kCreateSkill{"path", "location", "files"};
constexpr std::array<std::string_view, 1> kSearchChats{"chats"};
constexpr std::array<std::string_view, 1> kReadChat{"chat"};
constexpr std::array<std::string_view, 3> kEmailSearch{"thread_ids", "page_token", "next_page_token"};
constexpr std::array<std::string_view, 2> kReadThread{"thread_id", "attachments"};
constexpr std::array<std::string_view, 1> kDraft{"draft_id"};
constexpr std::array<std::string_view, 2> kDraftReply{"thread_id", "draft_id"};
constexpr std::array<std::string_view, 2> kSend{"thread_id", "message_id"};
constexpr std::array<std::string_view, 4> kSaveAttachments{"attachments", "attachment", "path", "thread"};
constexpr std::array<std::string_view, 3> kOrganise{"thread_ids", "changed", "thread"};
constexpr std::array<std::string_view, 1> kEventId{"event_id"};
constexpr std::array<std::string_view, 1> kId{"id"};
constexpr std::array<std::string_view, 2> kTab{"tab", "id"};

// Looked up by exact tool name; a name absent from this table gets no exempt keys. Several tools
// share one key list.
constexpr std::array<ReferenceRow, 34> kReferenceKeys{{
    {"list_files", kListFiles},
    {"read_file", kPath},
    {"read_docx", kPath},
    {"read_pdf", kPath},
    {"read_xlsx", kPath},
    {"view_image", kPath},
    {"search_files", kPath},
    {"read_skill_resource", kPath},
    {"browser_upload_file", kPath},
    {"rename_file", kFromTo},
    {"delete_file", kDelete},
    {"create_docx", kCreateDocx},
    {"edit_docx", kEditDocx},
    {"create_pdf", kCreatePdf},
    {"create_html", kCreateHtml},
    {"run_python", kRunPython},
    {"create_dashboard", kCreateDashboard},
    {"update_dashboard_data", kUpdateDashboard},
    {"load_skill", kLoadSkill},
    {"create_skill", kCreateSkill},
    {"search_chats", kSearchChats},
    {"read_chat", kReadChat},
    {"email_search", kEmailSearch},
    {"email_read_thread", kReadThread},
    {"email_draft", kDraft},
    {"email_draft_reply", kDraftReply},
    {"email_send", kSend},
    {"email_send_reply", kSend},
    {"email_save_attachments", kSaveAttachments},
    {"email_organise", kOrganise},
    {"calendar_create_event", kEventId},
    {"browser_tabs", kId},
    {"browser_switch_tab", kTab},
    {"browser_close_tab", kTab},
}};

}  // namespace

// Returns half-open [begin, end) matches that start and end on a digit. Trace "call 0412 345-678
// 9x": from '0' the digits advance, the space before '3' takes two bytes, '-' before '6' takes
// two, the two spaces before '9' take three, and 'x' stops it, giving one run "0412 345-678  9". A
// separator with no digit after it, as in "12- 3", ends the run at "12".
std::vector<Match> digit_runs(std::string_view text) {
  std::vector<Match> out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_digit(text[at])) {
      ++at;
      continue;
    }
    // `at` moves past the first digit so the loop starts at the character after it.
    const std::size_t begin = at++;
    // Each repetition takes one separator ("-", "  " or " ", in the order the greedy
    // expression tries them) only when a digit follows it.
    for (;;) {
      if (digit_at(text, at)) {
        at += 1;
      } else if (at < text.size() && text[at] == '-' && digit_at(text, at + 1)) {
        at += 2;
      } else if (at + 1 < text.size() && text[at] == ' ' && text[at + 1] == ' ' && digit_at(text, at + 2)) {
        at += 3;
      } else if (at < text.size() && text[at] == ' ' && digit_at(text, at + 1)) {
        at += 2;
      } else {
        break;
      }
    }
    // Scanning resumes at the run's end, which is a non-digit or an untaken separator, so runs
    // never overlap.
    out.push_back({begin, at});
  }
  return out;
}

std::vector<Match> urls_in_text(std::string_view text) {
  std::vector<Match> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t body = 0;
    if (starts_with_ignoring_case(text, at, "http://")) body = at + 7;
    else if (starts_with_ignoring_case(text, at, "https://")) body = at + 8;
    // Nonzero only after a scheme match, since a body starts at least at at + 7.
    if (body != 0) {
      const std::size_t end = url_body_end(text, body);
      if (end > body) {
        out.push_back({at, end});
        // Scanning continues after the URL, so text inside it is not searched again for another
        // scheme.
        at = end;
        continue;
      }
    }
    ++at;
  }
  return out;
}

// Masks a run when it has at least nine digits and either at most nineteen digits or at least one
// separator. "12345678" stays; "123456789" becomes "[IDENTIFIER_1]"; twenty unbroken digits stay;
// "1234 5678 9012 3456 7890" (20 digits, 4 separators) is masked. Placeholders are numbered from 1
// in order of appearance, each stored with its original run. When nothing is masked, text is the
// whole input and replacements is empty.
Redaction redact_identifiers(std::string_view text) {
  Redaction out;
  // Index of the first input byte not yet written to out.text; the gaps between masked runs are
  // appended from here.
  std::size_t copied = 0;
  for (const Match& match : digit_runs(text)) {
    const std::string_view run = text.substr(match.begin, match.end - match.begin);
    const auto separators = static_cast<std::size_t>(std::ranges::count_if(run, [](char c) { return c == ' ' || c == '-'; }));
    const std::size_t digits = run.size() - separators;
    const bool masked = digits >= 9 && (digits <= 19 || separators > 0);
    if (!masked) continue;
    std::string placeholder = "[IDENTIFIER_" + std::to_string(out.replacements.size() + 1) + "]";
    out.text.append(text.substr(copied, match.begin - copied));
    // The placeholder is appended before it is moved into replacements below; swapping these steps
    // would append a moved-from string.
    out.text += placeholder;
    copied = match.end;
    out.replacements.emplace_back(std::move(placeholder), std::string(run));
  }
  // Copies the tail after the last masked run, or the whole input when none was masked.
  out.text.append(text.substr(copied));
  return out;
}

// Recurses through every array element and object member, so tool_call objects are found at any
// depth, even inside one another. A later call with the same id overwrites the earlier name, and a
// call lacking a string id or name is skipped but still walked.
void call_names(const nlohmann::json& value, CallNames& names) {
  if (value.is_array()) {
    for (const auto& item : value) call_names(item, names);
    return;
  }
  if (!value.is_object()) return;
  if (const auto* type = text_member(value, "type"); type && *type == "tool_call") {
    const auto* id = text_member(value, "id");
    const auto* name = text_member(value, "name");
    if (id && name) names.insert_or_assign(*id, *name);
  }
  for (const auto& [key, member] : value.items()) call_names(member, names);
}

// Returns an empty span for unknown tools; wrapped in an optional, this still counts as keys being
// set in redact_json.
std::span<const std::string_view> reference_keys(std::string_view tool) {
  auto it = std::ranges::find(kReferenceKeys, tool, &ReferenceRow::tool);
  return it == kReferenceKeys.end() ? std::span<const std::string_view>{} : it->keys;
}

// Masks in place and only ever sets `changed` to true, so the caller must start it false. `keys`
// becomes engaged only beneath a tool call's or result's args or content, and is then passed down
// unchanged. Nested objects there are no longer checked for tool calls, and their id members are
// masked like any other string.
void redact_json(nlohmann::json& value, const CallNames& names,
                 std::optional<std::span<const std::string_view>> keys, bool& changed) {
  if (value.is_string()) {
    auto masked = redact_identifiers(value.get_ref<const std::string&>());
    if (!masked.replacements.empty()) {
      value = std::move(masked.text);
      changed = true;
    }
    return;
  }
  if (value.is_array()) {
    for (auto& item : value) redact_json(item, names, keys, changed);
    return;
  }
  if (!value.is_object()) return;
  const auto* type = text_member(value, "type");
  if (type && *type == "image") return;  // pictures travel whole

  if (keys) {
    for (auto& [key, member] : value.items()) {
      // A reference key is skipped only when its value is all text; under the same key, an object
      // holding numbers or nested values is still walked and masked.
      if (in_keys(keys, key) && texts_only(member)) continue;
      redact_json(member, names, keys, changed);
    }
    return;
  }

  // Inside a tool call or result, the tool's own reference keys apply to its arguments and
  // content; everything else is walked without any.
  std::optional<std::span<const std::string_view>> inner;
  // A tool_call looks up its own name; a missing name gives the empty list, so its args are still
  // walked in keyed mode with nothing exempt.
  if (type && *type == "tool_call") {
    const auto* name = text_member(value, "name");
    inner = reference_keys(name ? std::string_view(*name) : std::string_view());
  } else if (type && *type == "tool_result") {
    // A result reaches its tool only through the names from call_names; an unknown or missing id
    // gets the empty list. With names {"c1": "read_file"}, result "c1" keeps a "path" string in
    // its content whole.
    const auto* id = text_member(value, "id");
    auto found = id ? names.find(*id) : names.end();
    inner = found != names.end() ? reference_keys(found->second) : std::span<const std::string_view>{};
  }
  for (auto& [key, member] : value.items()) {
    // These members are neither masked nor walked.
    if (key == "id" || key == "call_id" || key == "encrypted_content") continue;
    // Only args and content receive the tool's keys; other members are walked with none, and so
    // may themselves hold tool calls.
    const bool with_tool_keys = inner && (key == "args" || key == "content");
    redact_json(member, names, with_tool_keys ? inner : std::nullopt, changed);
  }
}

}  // namespace bramble::hooks
