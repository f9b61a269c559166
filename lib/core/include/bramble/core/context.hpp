#pragma once
// Keeping each model request inside the model's window without deleting an event: compaction
// events stand in for earlier tool results, an oversized result is capped before it is stored,
// and a provider's report that a request did not fit is met by making room, sending fewer
// images, or ending the turn with an explanation.
#include "bramble/core/event.hpp"
#include "bramble/core/failure.hpp"
#include "bramble/core/interfaces.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bramble::core {

inline constexpr std::string_view kClearedOlderNote =
    "This earlier tool result was cleared to keep the conversation within the model's context window. Call the tool "
    "again if you need its content.";
inline constexpr std::string_view kClearedRecentNote =
    "This result did not fit in the conversation together with everything else, so it was removed before you could "
    "read it. Ask for a smaller part: a page range for read_pdf, an offset for read_file or read_docx, fewer rows for "
    "read_xlsx, or fewer files at a time.";
inline constexpr std::uint64_t kToolResultTokenLimit = 40000;
inline constexpr std::uint64_t kImageAllowanceBytes = 4500000;

// The compaction events that bring the projected request (plus `overhead` tokens: the system
// text and the tool list) within three quarters of `window`, sorted by seq; empty when it fits.
std::vector<Event> plan_compaction(std::span<const EventRecord> records, std::uint64_t overhead,
                                   std::uint64_t window);

// The whole session, with any compactions the window needs appended first.
std::expected<std::vector<EventRecord>, Failure> read_within_budget(SessionStore& store, const Uuid& session,
                                                                    std::uint64_t overhead, std::uint64_t window);

// After the provider said a request of `request_estimate` tokens did not fit: shrinks `window`
// to two thirds of the smaller of the two and appends what that plan clears. True when
// anything was appended.
std::expected<bool, Failure> make_room(SessionStore& store, const Uuid& session, std::uint64_t overhead,
                                       std::uint64_t& window, std::uint64_t request_estimate);

// A tool result cut down to what one result may add to the conversation.
ToolResult cap_tool_result(ToolResult result);

// Halves the image allowance (below what was attached); false when no image was attached.
bool fewer_images(std::uint64_t& allowance, std::uint64_t attached);

bool is_context_overflow(const Failure& error);
std::optional<std::string> overflow_request_id(const Failure& error);

// Records the overflow as the turn's error (not recoverable) and its turn_ended (error).
std::expected<void, Failure> end_overflowed_turn(SessionStore& store, const Uuid& session, const Failure& error);

}  // namespace bramble::core
