/*
 * Validates a Bedrock model id and derives its feature flags. Model::parse accepts only ids made
 * of letters, digits and "-.:_" that start with "au." or "anthropic.". After an "au." prefix is
 * removed, the rest must contain a dot with text on both sides. Ids naming an anthropic claude
 * model get large_window and caching, and also adaptive_thinking when recent_generation accepts
 * the name. quoted escapes an id so it can be shown inside error messages.
 */
#include "bramble/bedrock/model.hpp"

#include <cstdio>
#include <optional>
#include <vector>

namespace bramble::bedrock {
namespace {

bool allowed_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

bool all_letters(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// A version piece counts when it is one or two decimal digits, optionally after one "+".
std::optional<int> version(std::string_view piece) {
  // Examples: "+4" gives 4, "45" gives 45; "123", "" and "4a" give nothing.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || piece.size() > 2) return std::nullopt;
  int value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Empty pieces are kept and there is always at least one piece: "a--b" gives {"a", "", "b"}, and
// "" gives {""}.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Examples: "claude-sonnet-4-6" is accepted (4 with minor 6); "claude-opus-4-5" is rejected;
// "claude-haiku-5" is accepted; "claude-3-5-sonnet" is rejected because pieces[1] is not all
// letters.
bool recent_generation(std::string_view name) {
  const auto pieces = split(name, '-');  // "claude", family, major, minor, ...
  if (pieces.size() < 3 || !all_letters(pieces[1])) return false;
  const auto major = version(pieces[2]);
  if (!major) return false;
  const std::string_view family = pieces[1];
  if (family == "opus" || family == "sonnet") {
    if (*major >= 5) return true;
    if (*major != 4 || pieces.size() < 4) return false;
    const auto minor = version(pieces[3]);
    return minor && *minor >= 6;
  }
  return *major >= 5;
}

core::Failure not_allowed(std::string_view id) {
  return core::Failure("model_not_allowed",
                       "the Bedrock model " + quoted(id) +
                           " is not allowed: Tidemark only uses models served from Australia, whose ids start "
                           "with \"au.\" or \"anthropic.\"");
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out += '"';
  return out;
}

std::expected<Model, core::Failure> Model::parse(std::string_view id) {
  if (id.empty()) return std::unexpected(not_allowed(id));
  for (char c : id) {
    if (!allowed_character(c)) return std::unexpected(not_allowed(id));
  }
  std::string_view rest;
  // "au.anthropic.claude-x" leaves rest as "anthropic.claude-x", while a bare "anthropic." id
  // keeps its prefix, so both forms reach the same checks below.
  if (id.starts_with("au.")) {
    rest = id.substr(3);
  } else if (id.starts_with("anthropic.")) {
    rest = id;
  } else {
    return std::unexpected(not_allowed(id));
  }
  const auto dot = rest.find('.');
  // Examples: "au.x" is rejected (no dot in "x"), and "anthropic." is rejected (nothing after the
  // dot).
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= rest.size()) return std::unexpected(not_allowed(id));

  Model model{.id = std::string(id)};
  constexpr std::string_view kAnthropic = "anthropic.";
  // Ids that do not name an anthropic claude model are still accepted, with every flag left at its
  // default.
  if (rest.starts_with(kAnthropic)) {
    const std::string_view name = rest.substr(kAnthropic.size());
    if (name.starts_with("claude-")) {
      model.large_window = true;
      model.caching = true;
      model.adaptive_thinking = recent_generation(name);
    }
  }
  return model;
}

}  // namespace bramble::bedrock
