/*
 * Wraps outside text in an <untrusted-KIND> block with quoted attributes, so the wrapped text
 * cannot open or close such a block itself. neutralise swaps each '<' that begins an untrusted
 * tag, opening or closing, in any letter case and with blanks allowed around the slash.
 * clean_attribute runs neutralise on a value, then escapes double quotes and turns line breaks
 * into spaces, so the value stays inside its quotes on one line.
 */
#include "bramble/core/untrusted.hpp"

namespace bramble::core {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool starts_untrusted(std::string_view text) {
  static constexpr std::string_view kWord = "untrusted";
  if (text.size() < kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

std::string clean_attribute(std::string_view value) {
  std::string out;
  for (char c : neutralise(value)) {
    if (c == '"') out += "&quot;";
    else if (c == '\r' || c == '\n') out.push_back(' ');
    else out.push_back(c);
  }
  return out;
}

}  // namespace

std::string neutralise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '<') {
      out.push_back(text[i]);
      continue;
    }
    std::size_t k = i + 1;
    while (k < text.size() && is_space(text[k])) ++k;
    if (k < text.size() && text[k] == '/') ++k;
    while (k < text.size() && is_space(text[k])) ++k;
    // Example: "< /Untrusted-x>" skips the blanks and the slash and matches the word, so only the
    // '<' is replaced; the rest is copied unchanged by later passes of the loop.
    if (starts_untrusted(text.substr(k))) out += "\u2039";
    else out.push_back('<');
  }
  return out;
}

std::string untrusted(std::string_view kind, const MarkerAttributes& attributes, std::string_view content) {
  std::string out = "<untrusted-";
  out += kind;
  for (const auto& [name, value] : attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    out += clean_attribute(value);
    out += '"';
  }
  out += ">\n";
  out += neutralise(content);
  out += "\n</untrusted-";
  out += kind;
  out += '>';
  return out;
}

}  // namespace bramble::core
