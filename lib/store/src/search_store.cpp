// The two chat searches of the store, over the full-text indexes the triggers keep.
#include <bramble/core/event.hpp>

#include <map>

#include "bramble/store/search.hpp"
#include "bramble/store/store.hpp"
#include "text.hpp"

namespace bramble::store {

namespace {

// Contains-match pattern: backslash, percent and underscore get a backslash, matching the query's
// ESCAPE clause, so they match only themselves. Example: 50%_off becomes %50\%\_off%.
std::string like_pattern(std::string_view query) {
  std::string out = "%";
  for (char c : query) {
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    if (c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Counts characters rather than bytes, so a three-letter word in a multi-byte script still counts
// as 3.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) next_scalar(text, pos);
  return n;
}

// Session ids come back as text; one that does not parse becomes a store error and ends the
// search.
Result<core::Uuid> chat_id(const std::string& text) {
  auto id = core::Uuid::parse(text);
  if (!id) return std::unexpected(StoreError::sqlite_api("\"" + text + "\" is not a UUID"));
  return *id;
}

// Matches trigram terms in event_text, maps each rowid through event_text_rows to its event, keeps
// the project's sessions and returns newest rows first.
const std::string kTrigramSearch =
    "SELECT e.session_id, e.seq, e.ts, e.body\n"
    "                 FROM event_text\n"
    "                 CROSS JOIN event_text_rows r ON r.id = event_text.rowid\n"
    "                 CROSS JOIN events e ON e.session_id = r.session_id AND e.seq = r.seq\n"
    "                 WHERE event_text MATCH ?1\n"
    "                    AND r.session_id IN (SELECT session_id FROM sessions WHERE project_id = ?2)\n"
    "                 ORDER BY event_text.rowid DESC";

// Substring scan of raw event bodies, used for queries under three characters; rows come grouped
// by session, latest sequence first.
const std::string kLikeSearch =
    "SELECT session_id, seq, ts, body FROM events\n"
    "                 WHERE body LIKE ?1 ESCAPE '\\'\n"
    "                    AND session_id IN (SELECT session_id FROM sessions WHERE project_id = ?2)\n"
    "                 ORDER BY session_id, seq DESC";

// recent keeps at most 2000 newest matches outside session ?3 and within the optional [?4, ?5)
// time range; best keeps ?6 of those with the lowest bm25, lower meaning a better match, newer
// first on ties. The outer query matches again so snippet() can run, giving 32-token snippets
// without highlight markers and a flag for user messages.
const std::string kChatSearch =
    "WITH recent AS MATERIALIZED (\n"
    "                SELECT chat_text.rowid AS id, e.ts AS ts, bm25(chat_text) AS score\n"
    "                FROM chat_text CROSS JOIN events e\n"
    "                    ON e.session_id = chat_text.session_id AND e.seq = chat_text.seq\n"
    "                WHERE chat_text MATCH ?1 AND chat_text.session_id <> ?3\n"
    "                    AND chat_text.session_id IN (SELECT session_id FROM sessions WHERE project_id = ?2)\n"
    "                    AND (?4 IS NULL OR e.ts >= ?4) AND (?5 IS NULL OR e.ts < ?5)\n"
    "                ORDER BY chat_text.rowid DESC LIMIT 2000\n"
    "             ), best AS MATERIALIZED (\n"
    "                SELECT id, ts, score FROM recent ORDER BY score, ts DESC LIMIT ?6\n"
    "             )\n"
    "             SELECT chat_text.session_id, chat_text.seq, best.ts,\n"
    "                json_extract(e.body, '$.type') = 'user_message',\n"
    "                snippet(chat_text, 0, '', '', '\u2026', 32), s.first_message, s.renamed\n"
    "             FROM best\n"
    "             CROSS JOIN chat_text ON chat_text.rowid = best.id\n"
    "             JOIN sessions s ON s.session_id = chat_text.session_id\n"
    "             JOIN events e ON e.session_id = chat_text.session_id AND e.seq = chat_text.seq\n"
    "             WHERE chat_text MATCH ?1\n"
    "             ORDER BY best.score, best.ts DESC";

}  // namespace

Result<std::vector<SearchHit>> SqliteStore::search(const core::Uuid& project, std::string_view query,
                                                   std::size_t max_hits) {
  // Surrounding white space is dropped before choosing the search type and before matching
  // snippets.
  const std::string trimmed = search::trim(query);
  std::vector<SearchHit> hits;
  if (trimmed.empty()) return hits;
  // Three or more characters use the trigram index; shorter queries fall back to LIKE.
  const bool trigrams = scalar_count(trimmed) >= 3;

  // Held across the whole read because the cached statement and the connection are shared by the
  // store.
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare_cached(trigrams ? kTrigramSearch : kLikeSearch);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, trigrams ? search::all_trigrams(trimmed) : like_pattern(trimmed)); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = stmt->bind(2, project.to_string()); !r) return std::unexpected(r.error());
  // Hits accepted per session; a session that has three is skipped, so one chat cannot fill the
  // list.
  std::map<std::string, int> per_chat;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto session = stmt->text(0);
    if (!session) return std::unexpected(session.error());
    if (per_chat[*session] >= 3) continue;
    auto body = stmt->text(3);
    if (!body) return std::unexpected(body.error());
    // Rows that do not parse as events, have no searchable text, or whose searchable text lacks
    // the query, as when the match lay only in other parts of the stored body, are skipped without
    // counting toward the session's three.
    auto event = core::read_event(*body);
    if (!event) continue;
    auto searchable = search::searchable_text(*event);
    if (!searchable) continue;
    auto snippet = search::snippet_around(searchable->second, trimmed);
    if (!snippet) continue;
    ++per_chat[*session];
    auto id = chat_id(*session);
    if (!id) return std::unexpected(id.error());
    auto seq = stmt->integer(1);
    if (!seq) return std::unexpected(seq.error());
    auto ts = stmt->text(2);
    if (!ts) return std::unexpected(ts.error());
    hits.push_back(SearchHit{*id, *seq, std::move(*ts), std::move(searchable->first), std::move(*snippet)});
    // Checked after each push, and only accepted hits count, so skipped rows never end the loop
    // early.
    if (hits.size() >= max_hits) break;
  }
  return hits;
}

Result<std::vector<ChatHit>> SqliteStore::search_chats(const core::Uuid& project, const core::Uuid& left_out,
                                                       std::string_view query, const std::optional<std::string>& from,
                                                       const std::optional<std::string>& to, std::size_t max_hits) {
  std::vector<ChatHit> hits;
  auto match = search::match_all_words(query);
  // A query with no words gives no hits without touching the database.
  if (!match) return hits;

  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare_cached(kChatSearch);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, *match); !r) return std::unexpected(r.error());
  if (auto r = stmt->bind(2, project.to_string()); !r) return std::unexpected(r.error());
  if (auto r = stmt->bind(3, left_out.to_string()); !r) return std::unexpected(r.error());
  if (auto r = from ? stmt->bind(4, *from) : stmt->bind_null(4); !r) return std::unexpected(r.error());
  if (auto r = to ? stmt->bind(5, *to) : stmt->bind_null(5); !r) return std::unexpected(r.error());
  // Clamped so a very large size_t still binds as a positive 64-bit limit.
  if (auto r = stmt->bind(6, static_cast<std::int64_t>(std::min<std::size_t>(max_hits, INT64_MAX))); !r) {
    return std::unexpected(r.error());
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto session = stmt->text(0);
    if (!session) return std::unexpected(session.error());
    auto id = chat_id(*session);
    if (!id) return std::unexpected(id.error());
    auto seq = stmt->integer(1);
    if (!seq) return std::unexpected(seq.error());
    auto ts = stmt->text(2);
    if (!ts) return std::unexpected(ts.error());
    auto is_user = stmt->optional_integer(3);
    if (!is_user) return std::unexpected(is_user.error());
    auto snippet = stmt->optional_text(4);
    if (!snippet) return std::unexpected(snippet.error());
    auto first_message = stmt->optional_text(5);
    if (!first_message) return std::unexpected(first_message.error());
    auto renamed = stmt->optional_text(6);
    if (!renamed) return std::unexpected(renamed.error());
    // The title prefers the rename, then the first message, both passed through chat_title, else
    // "New chat".
    std::string title = *renamed ? chat_title(**renamed) : *first_message ? chat_title(**first_message) : "New chat";
    // A null or zero flag counts as assistant; the snippet's white space is collapsed to single
    // spaces.
    hits.push_back(ChatHit{*id, *seq, std::move(*ts), std::move(title), is_user->value_or(0) != 0 ? "user" : "assistant",
                           search::collapse_white_space(snippet->value_or(""))});
  }
  return hits;
}

}  // namespace bramble::store
