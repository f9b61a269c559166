/*
 * Keeps a session's conversation within the model's token window. plan_compaction estimates the
 * tokens of the stored events and, once they pass three quarters of the window, picks large tool
 * results to clear, returning one Compaction event per result; read_within_budget and make_room
 * append that plan to the store. cap_tool_result trims a single oversized result before it is
 * stored, fewer_images lowers the image allowance, and end_overflowed_turn records the final error
 * when nothing more can be cleared.
 */
#include "bramble/core/context.hpp"

#include "bramble/core/projection.hpp"
#include "bramble/core/token_counter.hpp"
#include "bramble/core/utf8.hpp"

#include <algorithm>
#include <limits>

namespace bramble::core {
namespace {

using nlohmann::json;

// A tool result that may be cleared; content points into the records passed to plan_compaction and
// is valid only while they are.
struct Candidate {
  std::int64_t seq;
  std::uint64_t estimate;
  const json* content;
};

// The last such event divides tool results the model has already answered from those it has not.
bool is_model_output(const Event& event) {
  return event.is<Event::AssistantText>() || event.is<Event::AssistantThinking>() ||
         event.is<Event::AssistantReasoning>() || event.is<Event::ToolCall>() || event.is<Event::Usage>();
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The value at a JSON Pointer that longest_string produced (always present).
json& at_pointer(json& value, const std::string& pointer) { return value[json::json_pointer(pointer)]; }

// Appends in order; the first failure stops it (earlier events stay).
std::expected<void, Failure> append_all(SessionStore& store, const Uuid& session, std::vector<Event> events) {
  for (auto& event : events) {
    if (auto appended = store.append(session, std::move(event)); !appended) return std::unexpected(appended.error());
  }
  return {};
}

}  // namespace

std::vector<Event> plan_compaction(std::span<const EventRecord> records, std::uint64_t overhead, std::uint64_t window) {
  // Counts all events as messages plus the fixed overhead.
  std::uint64_t total = overhead + estimate_messages_tokens(to_messages(records));
  // For a window of 100000 the limit is 75000 and half is 50000.
  const std::uint64_t limit = (window / 4) * 3;
  const std::uint64_t half = window / 2;
  if (total <= limit) return {};

  std::int64_t last = 0;
  for (const auto& record : records) {
    if (is_model_output(record.event)) last = record.seq;
  }
  auto compactions = Compactions::of(records);
  std::vector<Candidate> older, recent;
  for (const auto& record : records) {
    auto* result = record.event.get_if<Event::ToolResult>();
    // Results already covered by a compaction are counted as cleared and not picked again.
    if (!result || compactions.covering(record.seq)) continue;
    auto estimate = estimate_json_tokens(result->content);
    // Results of 192 tokens or less are never cleared.
    if (estimate <= 192) continue;
    (record.seq < last ? older : recent).push_back({record.seq, estimate, &result->content});
  }
  // Older results of 500 tokens or more come first, each group by sequence: (seq 3, 300), (seq 5,
  // 900), (seq 9, 600) sort as 5, 9, 3.
  std::sort(older.begin(), older.end(), [](const Candidate& a, const Candidate& b) {
    return std::pair(a.estimate < 500, a.seq) < std::pair(b.estimate < 500, b.seq);
  });
  // Recent results go largest first, ties by sequence.
  std::sort(recent.begin(), recent.end(), [](const Candidate& a, const Candidate& b) {
    return a.estimate != b.estimate ? a.estimate > b.estimate : a.seq < b.seq;
  });

  std::vector<Event> planned;
  auto clear = [&](const Candidate& candidate, std::string_view note) {
    // The saving is the result's estimate less the estimate of its cleared form and 8 more tokens:
    // 1000 and 40 save 952, and it never goes below 0.
    auto cleared = estimate_json_tokens(cleared_content(*candidate.content, note));
    auto saved = saturating_sub(candidate.estimate, cleared + 8);
    total = saturating_sub(total, saved);
    planned.push_back(Event::Compaction{candidate.seq, candidate.seq, std::string(note)});
  };
  // Older results are cleared down to half the window, recent ones only until the total is back
  // under the limit, so unanswered results are kept whenever possible.
  for (const auto& candidate : older) {
    if (total <= half) break;
    clear(candidate, kClearedOlderNote);
  }
  for (const auto& candidate : recent) {
    if (total <= limit) break;
    clear(candidate, kClearedRecentNote);
  }
  // Puts the events in sequence order, the order they are appended.
  std::stable_sort(planned.begin(), planned.end(), [](const Event& a, const Event& b) {
    return a.get_if<Event::Compaction>()->from < b.get_if<Event::Compaction>()->from;
  });
  return planned;
}

std::expected<std::vector<EventRecord>, Failure> read_within_budget(SessionStore& store, const Uuid& session,
                                                                    std::uint64_t overhead, std::uint64_t window) {
  // Reads every event from the start, and reads again after appending so the returned records
  // include the new compactions.
  auto records = store.read(session, 0);
  if (!records) return records;
  auto plan = plan_compaction(*records, overhead, window);
  if (plan.empty()) return records;
  if (auto appended = append_all(store, session, std::move(plan)); !appended) return std::unexpected(appended.error());
  return store.read(session, 0);
}

std::expected<bool, Failure> make_room(SessionStore& store, const Uuid& session, std::uint64_t overhead,
                                       std::uint64_t& window, std::uint64_t request_estimate) {
  // Shrinks the working window, written back for later calls, to two thirds of the smaller of the
  // request estimate and the window: 150000 and 200000 give 100000. Returns false when nothing
  // more can be cleared.
  window = std::min(request_estimate, window) / 3 * 2;
  auto records = store.read(session, 0);
  if (!records) return std::unexpected(records.error());
  auto plan = plan_compaction(*records, overhead, window);
  if (plan.empty()) return false;
  if (auto appended = append_all(store, session, std::move(plan)); !appended) return std::unexpected(appended.error());
  return true;
}

ToolResult cap_tool_result(ToolResult result) {
  std::uint64_t tokens = estimate_json_tokens(result.content);
  // Each pass cuts the longest string in the content, for at most 16 passes.
  for (int cut = 0; cut < 16; ++cut) {
    if (tokens <= kToolResultTokenLimit) return result;
    auto longest = longest_string(result.content);
    if (!longest) break;
    json& target = at_pointer(result.content, longest->second);
    const std::string& text = target.get_ref<const std::string&>();
    auto string_tokens = estimate_json_tokens(target);
    // Strings of 128 tokens or less are not cut.
    if (string_tokens <= 128) break;
    // Aims 64 tokens below the limit to leave room for the note: 1000 tokens over the limit makes
    // excess 1064, so a 5000-token string keeps 3936.
    std::uint64_t excess = tokens - (kToolResultTokenLimit - 64);
    std::uint64_t budget = string_tokens > excess ? string_tokens - excess : 0;
    // keep is a byte offset, and removed counts the characters after it for the note.
    auto keep = prefix_within_json_tokens(text, budget);
    auto removed = utf8::character_count(std::string_view(text).substr(keep));
    target = text.substr(0, keep) + "\n[\u2026 " + std::to_string(removed) +
             " more characters were cut here: one tool result can add only so much to the conversation. Ask for a "
             "smaller part to see them.]";
    // Estimated again over the whole content, since the note adds tokens and other strings still
    // count.
    tokens = estimate_json_tokens(result.content);
  }
  // A result that fits after its last cut is kept: replacing it now would throw away content
  // that the cuts already brought within the limit.
  if (tokens <= kToolResultTokenLimit) return result;
  // Still too large: the content becomes an error the model can act on, and the result is marked
  // failed.
  result.ok = false;
  result.content = json{{"error", "This result was too large to add to the conversation: about " + std::to_string(tokens) +
                                      " tokens, where one result may add " + std::to_string(kToolResultTokenLimit) +
                                      ". Ask for less at a time: a page range, an offset, fewer rows, a narrower "
                                      "search, or a subfolder."}};
  return result;
}

// Halves the smaller of allowance and attached count: allowance 10 with 6 attached becomes 3.
// Returns false when no images are attached, as there is nothing to reduce.
bool fewer_images(std::uint64_t& allowance, std::uint64_t attached) {
  if (attached == 0) return false;
  allowance = std::min(attached, allowance) / 2;
  return true;
}

// True when a ContextOverflow appears anywhere in the failure.
bool is_context_overflow(const Failure& error) { return error.find<ContextOverflow>() != nullptr; }

std::optional<std::string> overflow_request_id(const Failure& error) {
  auto* overflow = error.find<ContextOverflow>();
  return overflow ? overflow->request_id : std::nullopt;
}

// Appends the error and then the turn end; if the first append fails, the second is not attempted.
std::expected<void, Failure> end_overflowed_turn(SessionStore& store, const Uuid& session, const Failure& error) {
  Event::Error event;
  event.kind = ErrorKind::context_overflow;
  event.recoverable = false;
  event.request_id = overflow_request_id(error);
  event.message =
      "This chat is now longer than the model can take in at once, even with earlier tool results cleared. Start a "
      "new chat to carry on; this one stays as it is. (" +
      error.chain_text() + ")";
  if (auto appended = store.append(session, std::move(event)); !appended) return std::unexpected(appended.error());
  if (auto appended = store.append(session, Event::TurnEnded{TurnEndReason::error}); !appended) {
    return std::unexpected(appended.error());
  }
  return {};
}

}  // namespace bramble::core
