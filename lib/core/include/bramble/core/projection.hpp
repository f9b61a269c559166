#pragma once
// Everything the model sees of a chat is derived from its event list: `to_messages` turns the
// stored records of one session into the messages of a model request. Also the vocabulary it
// shares with its neighbours: the index of compaction events, the picture-file test, the
// plain-text transcript and the outcome-unknown result object.
#include "bramble/core/event.hpp"
#include "bramble/core/model.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bramble::core {

// Which records the chat's compaction events stand in for. The earliest compaction that names
// a seq (exactly, or in a range) covers it.
class Compactions {
 public:
  static Compactions of(std::span<const EventRecord> records);

  struct Cover {
    std::size_t index;         // the compaction's number, in log order from 0
    const std::string* summary;
  };
  std::optional<Cover> covering(std::int64_t seq) const;
  std::size_t size() const { return summaries_.size(); }

 private:
  struct Range {
    std::size_t index;
    std::int64_t from;
    std::int64_t to;
  };
  std::vector<std::string> summaries_;
  std::unordered_map<std::int64_t, std::size_t> exact_;
  std::vector<Range> ranges_;
};

// A message of one part.
Message message_of(std::string role, MessagePart part);

// The messages sent to the model for these records (one session, in seq order). Never fails.
std::vector<Message> to_messages(std::span<const EventRecord> records);

// Whether a file name or path names a picture (png, jpg, jpeg, gif, webp, heic, heif; the
// extension after the last ".", ASCII case ignored).
bool is_image_path(std::string_view path);

// One line per record of the kinds people read ("[time #seq] USER: ...").
std::string to_transcript(std::span<const EventRecord> records);

// The result of a call whose outcome cannot be known: {"error": "Outcome unknown: {what}, so
// it may or may not have happened. {follows} {check}", "next_step": ..., "outcome_unknown": true}.
nlohmann::json outcome_unknown_because(std::string_view what, std::string_view follows, std::string_view check);
// The same for an approved call left running when the program stopped.
nlohmann::json unknown_outcome(std::string_view check);

// The cleared form of a tool result's content: {"cleared": note} plus at most 8 of its own
// scalar members (strings of at most 100 characters).
nlohmann::json cleared_content(const nlohmann::json& content, std::string_view note);

}  // namespace bramble::core
