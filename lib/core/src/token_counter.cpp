/*
 * Estimates how many model tokens text, JSON, messages and whole requests take, using a byte-based
 * unit count, and cuts text to fit limits. text_units weighs each ASCII byte as one unit and each
 * multi-byte lead byte as three, and its total is passed to tokens_of_units. Message parts add
 * fixed overheads, and images cost a flat amount up to a set count. prefix_within_json_tokens and
 * clip_message cut only at character starts, so no UTF-8 sequence is split. longest_string finds
 * the largest string inside a JSON value and returns its pointer path.
 */
#include "bramble/core/token_counter.hpp"

#include "bramble/core/rewrite_record.hpp"

#include <limits>

namespace bramble::core {

// Continuation bytes (0x80 to 0xBF) add nothing, so "é" (C3 A9) counts 3 and "a" counts 1.
std::uint64_t text_units(std::string_view bytes) {
  std::uint64_t units = 0;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) units += 1;
    else if (b >= 0xC0) units += 3;
  }
  return units;
}

std::uint64_t estimate_tokens(std::string_view text) { return tokens_of_units(text_units(text)); }

std::uint64_t estimate_json_tokens(const nlohmann::json& value) {
  TokenCounter counter;
  write_json_value(counter, value);
  return counter.tokens();
}

// Each part adds its content estimate plus a fixed overhead: 6 for text, reasoning and tool calls,
// and 14 for tool results.
std::uint64_t estimate_messages_tokens(std::span<const Message> messages) {
  constexpr std::size_t kFullImages = 20;
  std::uint64_t total = 0;
  std::size_t images = 0;
  for (const Message& message : messages) {
    for (const MessagePart& part : message.parts) {
      if (auto* t = part.get_if<MessagePart::Text>()) total += estimate_tokens(t->text) + 6;
      else if (auto* r = part.get_if<MessagePart::Reasoning>()) total += estimate_json_tokens(r->payload) + 6;
      else if (auto* c = part.get_if<MessagePart::ToolCall>())
        total += estimate_tokens(c->name) + estimate_json_tokens(c->args) + 6;
      else if (auto* res = part.get_if<MessagePart::ToolResult>()) total += estimate_json_tokens(res->content) + 14;
      else if (auto* img = part.get_if<MessagePart::Image>()) {
        // The first 20 images cost 2506 each. Every later image costs only its path estimate plus
        // 46.
        total += images < kFullImages ? 2506 : estimate_tokens(img->path) + 46;
        ++images;
      }
    }
  }
  return total;
}

std::uint64_t estimate_request_tokens(const ModelRequest& request) {
  TokenCounter tools;
  // Tool specs are measured by writing them through a TokenCounter rather than estimating them as
  // plain text.
  write_tool_specs(tools, request.tools);
  return estimate_tokens(request.system) + tools.tokens() + estimate_messages_tokens(request.messages);
}

namespace {
// The units a character takes inside a JSON string, by its first byte.
std::uint64_t escaped_units(unsigned char b) {
  if (b == '"' || b == '\\') return 2;
  if (b == '\b' || b == '\t' || b == '\n' || b == '\f' || b == '\r') return 2;
  if (b < 0x20) return 6;
  if (b < 0x80) return 1;
  return 3;
}
bool continuation(unsigned char b) { return b >= 0x80 && b < 0xC0; }
}  // namespace

// Treats the budget as three units per token, saturating instead of overflowing. It returns the
// byte index where the first character that would exceed the budget starts. For example, budget 1
// with "abcd" gives an allowance of 3, the sum reaches 4 at index 3, and the result is 3.
std::size_t prefix_within_json_tokens(std::string_view text, std::uint64_t budget) {
  std::uint64_t allowance =
      budget > std::numeric_limits<std::uint64_t>::max() / 3 ? std::numeric_limits<std::uint64_t>::max() : budget * 3;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    sum += escaped_units(b);
    if (sum > allowance) return i;
    ++i;
    while (i < text.size() && continuation(static_cast<unsigned char>(text[i]))) ++i;
  }
  return text.size();
}

// Sizes are byte lengths. Because the comparison uses >=, the last string visited wins a tie. The
// result is nullopt when the value holds no string, such as a number or an empty array.
std::optional<std::pair<std::size_t, std::string>> longest_string(const nlohmann::json& value, std::string pointer) {
  if (value.is_string()) return std::pair{value.get_ref<const std::string&>().size(), std::move(pointer)};
  std::optional<std::pair<std::size_t, std::string>> best;
  auto consider = [&](std::optional<std::pair<std::size_t, std::string>> child) {
    if (child && (!best || child->first >= best->first)) best = std::move(child);
  };
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      std::string p = pointer;
      push_segment(p, std::to_string(i));
      consider(longest_string(value[i], std::move(p)));
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string p = pointer;
      push_segment(p, it.key());
      consider(longest_string(it.value(), std::move(p)));
    }
  }
  return best;
}

std::string clip_message(std::string_view text) {
  constexpr std::uint64_t kMaxTokens = 40000;
  constexpr std::uint64_t kKeptUnits = 120000;
  // Text within 40000 estimated tokens is returned whole. Otherwise the first 120000 units are
  // kept and a note reports how many characters were dropped.
  if (estimate_tokens(text) <= kMaxTokens) return std::string(text);
  std::uint64_t units = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // Only character starts reach this line, because continuation bytes are skipped below, so any
    // non-ASCII byte here counts 3, as in text_units.
    std::uint64_t u = b < 0x80 ? 1 : 3;
    if (units + u > kKeptUnits) {
      cut = i;
      break;
    }
    units += u;
    ++i;
    while (i < text.size() && continuation(static_cast<unsigned char>(text[i]))) ++i;
  }
  std::uint64_t rest = 0;
  for (std::size_t i = cut; i < text.size(); ++i)
    if (!continuation(static_cast<unsigned char>(text[i]))) ++rest;
  std::string out(text.substr(0, cut));
  out += "\n[\xE2\x80\xA6 the last " + std::to_string(rest) +
         " characters of this message were too long to pass on. The user can attach long text as a file instead.]";
  return out;
}

}  // namespace bramble::core
