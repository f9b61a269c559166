#pragma once
// Token estimates: text is measured in units (an ASCII byte 1, each multi-byte character 3,
// counted by its first byte) and three units make one token, rounded up. JSON values are
// measured by writing their compact text into a TokenCounter, without building it.
#include "bramble/core/json_text.hpp"
#include "bramble/core/model.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace bramble::core {

// Units of a run of bytes.
std::uint64_t text_units(std::string_view bytes);
// ⌈units / 3⌉
constexpr std::uint64_t tokens_of_units(std::uint64_t units) { return units / 3 + (units % 3 != 0); }

// A byte sink that keeps only the running unit count. Never fails.
class TokenCounter final : public ByteSink {
 public:
  void write(std::string_view bytes) override { units_ += text_units(bytes); }
  std::uint64_t units() const { return units_; }
  std::uint64_t tokens() const { return tokens_of_units(units_); }

 private:
  std::uint64_t units_ = 0;
};

std::uint64_t estimate_tokens(std::string_view text);
std::uint64_t estimate_json_tokens(const nlohmann::json& value);
// Sum over the parts (roles not counted): Text ⌈u/3⌉+6; Reasoning json+6; ToolCall
// ⌈u(name)/3⌉+json(args)+6; ToolResult json(content)+14; the first 20 images 2506 each,
// later ones ⌈u(path)/3⌉+46.
std::uint64_t estimate_messages_tokens(std::span<const Message> messages);
// System text + the tool list's compact JSON + the messages; the output limit is not counted.
std::uint64_t estimate_request_tokens(const ModelRequest& request);
// Byte length of the longest prefix of `text` whose JSON-escaped units fit 3 × budget.
std::size_t prefix_within_json_tokens(std::string_view text, std::uint64_t budget);
// The longest string inside a value: (byte length, JSON Pointer); ties go to the later one.
std::optional<std::pair<std::size_t, std::string>> longest_string(const nlohmann::json& value,
                                                                  std::string pointer = {});
// The text unchanged when it is at most 40000 tokens; else its first 120000 units and a note.
std::string clip_message(std::string_view text);

}  // namespace bramble::core
