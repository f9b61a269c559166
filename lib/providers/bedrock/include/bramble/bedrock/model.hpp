#pragma once
// Which Bedrock model ids the program may use, and what an id tells about the model.
#include "bramble/core/failure.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace bramble::bedrock {

struct Model {
  std::string id;                  // exactly as given, region prefix included
  bool large_window = false;       // a Claude model: 200000 input tokens instead of 128000
  bool caching = false;            // cache points go into the request body
  bool adaptive_thinking = false;  // a recent Claude generation: adaptive thinking fields

  // Only models served from Australia: ids starting "au." or "anthropic.", then a vendor and a
  // model name. Refused ids give a failure with code "model_not_allowed".
  static std::expected<Model, core::Failure> parse(std::string_view id);

  std::uint64_t max_input_tokens() const { return large_window ? 200000 : 128000; }
};

// `text` in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace bramble::bedrock
