#pragma once
// The text work of the two chat searches: the trigram query of the event index, the word query
// of the chat index, the searchable text of an event and the snippet around a match.
#include <bramble/core/event.hpp>
#include <bramble/core/uuid.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace bramble::store {

// One hit of the front end's search of chat events.
struct SearchHit {
  core::Uuid session_id;
  std::int64_t seq = 0;
  std::string ts;       // as stored
  std::string kind;     // the label of the event's searchable text
  std::string snippet;  // text around the first match
  bool operator==(const SearchHit&) const = default;
};

// {"session_id","seq","ts","kind","snippet"} in that order; a list as a JSON array.
std::string write_search_hit(const SearchHit& hit);
std::string write_search_hits(std::span<const SearchHit> hits);

// One hit of the ranked search of what was said in a project's chats.
struct ChatHit {
  core::Uuid session_id;
  std::int64_t seq = 0;
  std::string ts;
  std::string title;
  std::string role;  // "user" or "assistant"
  std::string snippet;
  bool operator==(const ChatHit&) const = default;
};

namespace search {

// Every distinct three-character run of the query, each quoted (quotes doubled), in ascending
// byte order, joined by spaces: all of them required. Empty for fewer than three characters.
std::string all_trigrams(std::string_view query);
// Each white-space separated word quoted (quotes doubled), joined by spaces; none without words.
std::optional<std::string> match_all_words(std::string_view query);
// The label and text a person searches in an event; none for kinds without one.
std::optional<std::pair<std::string, std::string>> searchable_text(const core::Event& event);
// The piece of `text` around the first case-insensitive occurrence of `query` (48 characters
// before, 73 after, "…" at cut ends, white space collapsed); none when it does not occur.
std::optional<std::string> snippet_around(std::string_view text, std::string_view query);
// Unicode white space trimmed off both ends.
std::string trim(std::string_view text);
// Runs of Unicode white space replaced by single spaces, none left at either end.
std::string collapse_white_space(std::string_view text);

}  // namespace search
}  // namespace bramble::store
