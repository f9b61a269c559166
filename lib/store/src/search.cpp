/*
 * Builds the text the store's search needs: full-text query strings, each event kind's searchable
 * text and label, short snippets around a match, and the JSON written for hits. Text is walked by
 * Unicode scalar through next_scalar, and the byte offsets kept per scalar let results be cut from
 * the original UTF-8 without splitting a character. Matching in snippet_around is case-insensitive
 * through ICU lowercasing, while the query builders quote every term as an FTS5 string so none of
 * the user's text acts as query syntax.
 */
#include "bramble/store/search.hpp"

#include <bramble/core/json_text.hpp>

#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <set>
#include <vector>

#include "text.hpp"

namespace bramble::store {

namespace {

// One character: its code point and the half-open byte range it occupies.
struct Scalar {
  char32_t value;
  std::size_t begin;  // byte offsets in the text
  std::size_t end;
};

// Each begin is the position before next_scalar advances and each end the position after, so
// adjacent entries tile the text.
std::vector<Scalar> scalars(std::string_view text) {
  std::vector<Scalar> out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t begin = pos;
    char32_t c = next_scalar(text, pos);
    out.push_back({c, begin, pos});
  }
  return out;
}

// The full Unicode lowercase mapping of one character (one to three characters).
void append_lower(std::string& out, char32_t c) {
  UChar source[2] = {0, 0};
  int32_t length = 0;
  UBool error = false;
  // The code point becomes one or two UTF-16 units for ICU; if it cannot be encoded, the character
  // is appended as it is.
  U16_APPEND(source, length, 2, static_cast<UChar32>(c), error);
  UChar lowered[8] = {};
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale selects root rules; the mapping can grow, as with İ lowering to i plus a
  // combining dot, and the eight-unit buffer holds such expansions.
  int32_t n = u_strToLower(lowered, 8, source, length, "", &status);
  if (error || U_FAILURE(status)) {
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 lower;
    U16_NEXT(lowered, i, n, lower);
    append_utf8(out, static_cast<char32_t>(lower));
  }
}

// Doubling inner quotes and wrapping in quotes makes the text one literal phrase, e.g. say"hi
// becomes "say""hi".
std::string fts_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Attachment paths follow the message text, one space before each, so file names are searchable
// too.
std::string file_paths(const std::string& text, const std::vector<core::FileRef>& attachments) {
  std::string out = text;
  for (const auto& file : attachments) {
    out += ' ';
    out += file.path;
  }
  return out;
}

void append_quoted_key(std::string& out, std::string_view key) {
  core::append_json_string(out, key);
  out += ':';
}

}  // namespace

std::string write_search_hit(const SearchHit& hit) {
  std::string out = "{";
  append_quoted_key(out, "session_id");
  core::append_json_string(out, hit.session_id.to_string());
  out += ',';
  append_quoted_key(out, "seq");
  out += std::to_string(hit.seq);
  out += ',';
  append_quoted_key(out, "ts");
  core::append_json_string(out, hit.ts);
  out += ',';
  append_quoted_key(out, "kind");
  core::append_json_string(out, hit.kind);
  out += ',';
  append_quoted_key(out, "snippet");
  core::append_json_string(out, hit.snippet);
  out += '}';
  return out;
}

std::string write_search_hits(std::span<const SearchHit> hits) {
  std::string out = "[";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) out += ',';
    out += write_search_hit(hits[i]);
  }
  out += ']';
  return out;
}

namespace search {

// Every run of three consecutive characters, not bytes, becomes a term; the set drops repeats and
// sorts them, and space-separated terms must all match. Example: "abcab" gives "abc" "bca" "cab";
// fewer than three characters give an empty string.
std::string all_trigrams(std::string_view query) {
  const auto chars = scalars(query);
  std::set<std::string> trigrams;
  for (std::size_t i = 0; i + 3 <= chars.size(); ++i) {
    trigrams.insert(std::string(query.substr(chars[i].begin, chars[i + 2].end - chars[i].begin)));
  }
  std::string out;
  for (const auto& trigram : trigrams) {
    if (!out.empty()) out += ' ';
    out += fts_string(trigram);
  }
  return out;
}

std::optional<std::string> match_all_words(std::string_view query) {
  std::string out;
  std::string word;
  // Emits the collected word as one quoted term; repeated white space leaves word empty, so no
  // empty term appears.
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += fts_string(word);
    word.clear();
  };
  for (std::size_t pos = 0; pos < query.size();) {
    std::size_t begin = pos;
    char32_t c = next_scalar(query, pos);
    if (is_white_space(c)) {
      flush();
    } else {
      word.append(query.substr(begin, pos - begin));
    }
  }
  flush();
  // No words, as for an all-white-space query, means nothing to match.
  if (out.empty()) return std::nullopt;
  return out;
}

// The label becomes the hit's kind; event kinds not listed have no searchable text and give
// nothing.
std::optional<std::pair<std::string, std::string>> searchable_text(const core::Event& event) {
  using E = core::Event;
  if (const auto* e = event.get_if<E::UserMessage>()) return std::pair{"message", file_paths(e->text, e->attachments)};
  if (const auto* e = event.get_if<E::SkillInvoked>()) return std::pair{"skill", "/" + e->name + " " + e->args};
  if (const auto* e = event.get_if<E::AssistantText>()) return std::pair{"reply", e->text};
  if (const auto* e = event.get_if<E::ToolResult>()) return std::pair{"tool output", core::compact_json(e->content)};
  if (const auto* e = event.get_if<E::ApprovalRequested>()) {
    return std::pair{"approval", e->summary + " " + e->justification};
  }
  if (const auto* e = event.get_if<E::FileWritten>()) return std::pair{"file created", e->path};
  if (const auto* e = event.get_if<E::FileRenamed>()) return std::pair{"file renamed", e->from + " " + e->to};
  if (const auto* e = event.get_if<E::FileTrashed>()) return std::pair{"file trashed", e->path};
  return std::nullopt;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t begin = pos;
    char32_t c = next_scalar(text, pos);
    if (is_white_space(c)) {
      // Only white space after some output arms a pending space, so leading and trailing runs
      // vanish and inner runs become one space: "  a \n b " gives "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out.append(text.substr(begin, pos - begin));
  }
  return out;
}

// Cuts at character offsets, skipping what is_white_space accepts at both ends; empty or
// all-white-space text gives an empty string.
std::string trim(std::string_view text) {
  const auto chars = scalars(text);
  std::size_t first = 0;
  while (first < chars.size() && is_white_space(chars[first].value)) ++first;
  std::size_t last = chars.size();
  while (last > first && is_white_space(chars[last - 1].value)) --last;
  if (first == last) return {};
  return std::string(text.substr(chars[first].begin, chars[last - 1].end - chars[first].begin));
}

std::optional<std::string> snippet_around(std::string_view text, std::string_view query) {
  const auto chars = scalars(text);
  std::string lowered;
  std::vector<std::size_t> source;  // for each byte of `lowered`, the index of its character
  for (std::size_t i = 0; i < chars.size(); ++i) {
    std::size_t before = lowered.size();
    append_lower(lowered, chars[i].value);
    // One entry per byte added, since lowering can change byte length, so any byte position in
    // lowered maps back to its original character.
    source.insert(source.end(), lowered.size() - before, i);
  }
  std::string needle;
  for (const auto& c : scalars(query)) append_lower(needle, c.value);
  if (needle.empty()) return std::nullopt;
  // A plain byte search, valid because both sides were lowered the same way; an empty needle or no
  // match gives nothing.
  std::size_t found = lowered.find(needle);
  if (found == std::string::npos) return std::nullopt;

  const std::size_t first_char = source[found];
  const std::size_t last_char = source[found + needle.size() - 1];
  // The window spans up to 48 characters before the match and 73 after it. Example: a match on
  // characters 100 to 104 of a 300-character text takes 52 to 177, with an ellipsis at both ends.
  const std::size_t window_first = first_char >= 48 ? first_char - 48 : 0;
  const std::size_t window_last = std::min(chars.size() - 1, last_char + 73);  // inclusive

  std::string_view window = text.substr(chars[window_first].begin, chars[window_last].end - chars[window_first].begin);
  while (!window.empty() && (window.front() == '\n' || window.front() == '\r')) window.remove_prefix(1);
  while (!window.empty() && (window.back() == '\n' || window.back() == '\r')) window.remove_suffix(1);
  // Line breaks at the window edges are stripped before the ellipses are added, so each ellipsis
  // sits next to visible text; collapse then turns inner breaks into spaces.
  std::string snippet;
  if (window_first > 0) snippet += "\u2026";
  snippet += window;
  if (window_last + 1 < chars.size()) snippet += "\u2026";
  return collapse_white_space(snippet);
}

}  // namespace search
}  // namespace bramble::store
