// The two chat searches over the triggers' indexes, and their text helpers.
#include <bramble/store/search.hpp>

#include <map>
#include <thread>

#include "support.hpp"

namespace bramble::store::testing {
namespace {

using search::all_trigrams;
using search::match_all_words;
using search::snippet_around;

// Fixed chat ids. kChatA and kChatB start in kProject and kChatOther in kOtherProject, according
// to the fixture's SetUp.
const core::Uuid kChatA = uuid("a0000000-0000-4000-8000-00000000000a");
const core::Uuid kChatB = uuid("b0000000-0000-4000-8000-00000000000b");
const core::Uuid kChatOther = uuid("c0000000-0000-4000-8000-00000000000c");

// Trigrams are taken per character, not per byte, so "éab" is one trigram. Repeats are dropped,
// text shorter than three characters gives an empty string, and an embedded quote is doubled
// inside its quoted term.
TEST(SearchText, TrigramsAndWords) {
  EXPECT_EQ(all_trigrams("abcd"), "\"abc\" \"bcd\"");
  EXPECT_EQ(all_trigrams("aaaa"), "\"aaa\"");
  EXPECT_EQ(all_trigrams("ab"), "");
  EXPECT_EQ(all_trigrams("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(all_trigrams("éab"), "\"éab\"");
  // Each whitespace-separated word becomes its own quoted term with inner quotes doubled, so OR
  // and NOT are searched as plain words. Input with no words gives nullopt.
  EXPECT_EQ(match_all_words("  two   words "), std::optional<std::string>("\"two\" \"words\""));
  EXPECT_EQ(match_all_words("say \"hi\" OR NOT"), std::optional<std::string>("\"say\" \"\"\"hi\"\"\" \"OR\" \"NOT\""));
  EXPECT_EQ(match_all_words(" \t\n"), std::nullopt);
}

// Each event kind maps to a label and the text indexed for it. Attachments add their names to a
// message, a skill reads as "/name args", tool output is indexed as its JSON-quoted string, and a
// rename indexes both names. A chat rename has no searchable text.
TEST(SearchText, SearchableTextOfEachKind) {
  using E = core::Event;
  const std::vector<std::pair<core::Event, std::optional<std::pair<std::string, std::string>>>> cases = {
      {E::UserMessage{"see", {{"a.txt", std::nullopt}, {"b/c.pdf", "00"}}}, {{"message", "see a.txt b/c.pdf"}}},
      {E::SkillInvoked{"plan", "week", "body", true, true}, {{"skill", "/plan week"}}},
      {E::AssistantText{"hi"}, {{"reply", "hi"}}},
      {E::ToolResult{"c", true, "a \"q\"", {}}, {{"tool output", "\"a \\\"q\\\"\""}}},
      {E::FileWritten{"out.md", "00", 3, std::nullopt}, {{"file created", "out.md"}}},
      {E::FileRenamed{"a.md", "b.md"}, {{"file renamed", "a.md b.md"}}},
      {E::FileTrashed{"x.md", "/trash/x.md"}, {{"file trashed", "x.md"}}},
      {E::SessionRenamed{"title"}, std::nullopt},
  };
  for (const auto& [event, expected] : cases) EXPECT_EQ(search::searchable_text(event), expected);
  core::Event::ApprovalRequested approval;
  approval.summary = "Send mail";
  // The approval's indexed text is its summary followed by a single space.
  EXPECT_EQ(search::searchable_text(approval), (std::optional<std::pair<std::string, std::string>>{{"approval", "Send mail "}}));
}

// The snippet keeps 48 characters before the match, the match itself and 73 after, which is 127 in
// all, with an ellipsis only at an end that was cut. Matching ignores case, while the snippet
// keeps the original spelling.
TEST(SearchText, SnippetWindow) {
  const std::string before(100, 'b');
  const std::string after(100, 'a');
  auto snippet = snippet_around(before + "NEEDLE" + after, "needle");
  EXPECT_EQ(snippet, "\u2026" + std::string(48, 'b') + "NEEDLE" + std::string(73, 'a') + "\u2026");
  // Runs of whitespace, including newlines, collapse to a single space and the ends are trimmed.
  EXPECT_EQ(snippet_around("Needle at\n the   start", "NEEDLE"), "Needle at the start");
  EXPECT_EQ(snippet_around("\n\nshort needle\r\n", "needle"), "short needle");
  EXPECT_EQ(snippet_around("no match here", "needle"), std::nullopt);
  // Full lower-case mappings: the match is found and shown as written.
  EXPECT_EQ(snippet_around("Straße İstanbul", "i̇stanbul"), "Straße İstanbul");
  // The 48 characters before the match are the space plus 47 x's. The text ends at the match, so
  // there is no closing ellipsis.
  EXPECT_EQ(snippet_around(std::string(60, 'x') + " word", "word"), "\u2026" + std::string(47, 'x') + " word");
}

// Each test gets a fresh database in its own temporary directory, with one started chat for each
// id.
class StoreSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = must(SqliteStore::open(dir_.path() / "events.db", database_key()));
    append(kChatA, started());
    append(kChatB, started());
    append(kChatOther, started(kOtherProject));
  }
  // Appends through the store, which assigns the next seq and the timestamp, and returns the seq.
  std::int64_t append(const core::Uuid& chat, core::Event event) {
    return must(store_->append_record(chat, std::move(event))).seq;
  }
  // Writes a row straight through the connection with a chosen seq and timestamp, which lets the
  // tests set times that the append path would not.
  void insert_raw(const core::Uuid& chat, std::int64_t seq, const core::Event& event, std::string_view ts) {
    store_->with_connection([&](Connection& c) { insert_row(c, chat.to_string(), seq, core::write_event(event), ts); });
  }
  TempDir dir_;
  std::shared_ptr<SqliteStore> store_;
};

// kChatA has ten matching messages but returns only three hits. kChatOther belongs to another
// project and returns none. The query "  Report " matches after trimming and ignoring case.
TEST_F(StoreSearch, EventSearchLimitsAndLiteralPatterns) {
  for (int i = 0; i < 10; ++i) append(kChatA, user_message("report number " + std::to_string(i)));
  append(kChatB, user_message("the final report"));
  append(kChatB, user_message("100% sure"));
  append(kChatB, user_message("snake_case"));
  append(kChatOther, user_message("another report"));

  auto hits = must(store_->search(kProject, "  Report ", 40));
  std::map<core::Uuid, int> per_chat;
  for (const auto& hit : hits) ++per_chat[hit.session_id];
  EXPECT_EQ(per_chat, (std::map<core::Uuid, int>{{kChatA, 3}, {kChatB, 1}})) << "three hits per chat, one project";
  ASSERT_FALSE(hits.empty());
  // kChatB's message was appended after all of kChatA's, which puts its hit first.
  EXPECT_EQ(hits[0].session_id, kChatB) << "newest indexed rows first";
  EXPECT_EQ(hits[0].snippet, "the final report");
  EXPECT_EQ(hits[0].kind, "message");

  // "%" and "_" match literally, as in "100% sure" and "snake_case".
  auto percent = must(store_->search(kProject, "%", 40));
  ASSERT_EQ(percent.size(), 1u);
  EXPECT_EQ(percent[0].snippet, "100% sure");
  auto underscore = must(store_->search(kProject, "_", 40));
  ASSERT_EQ(underscore.size(), 1u) << "the tags' underscores are not searchable text";
  EXPECT_EQ(underscore[0].snippet, "snake_case");

  // The JSON field names of the stored body, such as "type", are not searchable. A query of only
  // whitespace finds nothing.
  EXPECT_TRUE(must(store_->search(kProject, "type", 40)).empty()) << "keys of the JSON envelope are not text";
  EXPECT_TRUE(must(store_->search(kProject, " \t", 40)).empty());
  // The last argument caps the total hits across chats.
  EXPECT_EQ(must(store_->search(kProject, "report", 2)).size(), 2u);

  // The hit's JSON field order is session_id, seq, ts, kind, snippet. seq is 3 because kChatB's
  // started event and "the final report" took 1 and 2.
  const std::string json = write_search_hits(std::span(percent));
  EXPECT_EQ(json, "[{\"session_id\":\"" + kChatB.to_string() + "\",\"seq\":3,\"ts\":" + core::json_string(percent[0].ts) +
                      ",\"kind\":\"message\",\"snippet\":\"100% sure\"}]");
}

// search_chats excludes the asking chat (kChatB) and chats of other projects, so only kChatA can
// match. Each hit carries the chat's title, taken from its first message.
TEST_F(StoreSearch, ChatSearchRespectsChatsProjectsBoundsAndSyntax) {
  insert_raw(kChatA, 2, user_message("budget for the trip"), "2026-05-01T10:00:00+00:00");
  insert_raw(kChatA, 3, assistant_text("The budget "), "2026-05-01T10:00:01+00:00");
  insert_raw(kChatA, 4, assistant_text("is OR NOT \"fixed\""), "2026-05-01T10:00:02+00:00");
  insert_raw(kChatB, 2, user_message("budget in the asking chat"), "2026-05-02T10:00:00+00:00");
  insert_raw(kChatOther, 2, user_message("budget elsewhere"), "2026-05-03T10:00:00+00:00");

  auto hits = must(store_->search_chats(kProject, kChatB, "budget", std::nullopt, std::nullopt, 10));
  ASSERT_EQ(hits.size(), 1u) << "the reply is not searchable before its turn ends";
  EXPECT_EQ(hits[0].session_id, kChatA);
  EXPECT_EQ(hits[0].role, "user");
  EXPECT_EQ(hits[0].title, "budget for the trip");

  // Once the turn ends, the two assistant texts become one reply hit. It is numbered by its first
  // row, seq 3, and its snippet joins the texts in order.
  insert_raw(kChatA, 5, turn_ended(), "2026-05-01T10:00:03+00:00");
  hits = must(store_->search_chats(kProject, kChatB, "budget", std::nullopt, std::nullopt, 10));
  ASSERT_EQ(hits.size(), 2u);
  auto reply = std::find_if(hits.begin(), hits.end(), [](const ChatHit& h) { return h.role == "assistant"; });
  ASSERT_NE(reply, hits.end());
  EXPECT_EQ(reply->seq, 3);
  EXPECT_EQ(reply->snippet, "The budget is OR NOT \"fixed\"");

  // OR, NOT and quotes in the query are taken as literal words, so each of these queries finds
  // exactly the reply.
  for (std::string query : {"OR", "NOT", "\"fixed\"", "budget NOT fixed"}) {
    auto found = store_->search_chats(kProject, kChatB, query, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(found) << query << ": " << found.error().full_message();
    EXPECT_EQ(found->size(), 1u) << query;
  }
  // Every word must occur, so one missing word leaves no hits.
  EXPECT_TRUE(must(store_->search_chats(kProject, kChatB, "budget missingword", std::nullopt, std::nullopt, 10)).empty());

  // Time bounds compare against the row timestamps. At 10:00:01 the reply (seq 3) is kept by the
  // inclusive lower bound, and the user message at 10:00:00 (seq 2) falls under the exclusive
  // upper bound.
  auto from = must(store_->search_chats(kProject, kChatB, "budget", "2026-05-01T10:00:01+00:00", std::nullopt, 10));
  ASSERT_EQ(from.size(), 1u) << "the lower bound is inclusive";
  EXPECT_EQ(from[0].seq, 3);
  auto to = must(store_->search_chats(kProject, kChatB, "budget", std::nullopt, "2026-05-01T10:00:01+00:00", 10));
  ASSERT_EQ(to.size(), 1u) << "the upper bound is exclusive";
  EXPECT_EQ(to[0].seq, 2);
  EXPECT_TRUE(must(store_->search_chats(kProject, kChatB, "  ", std::nullopt, std::nullopt, 10)).empty());
}

// Marking notices seen on an empty store writes an empty JSON list under the key.
TEST(Notices, ListRulesOnTheStore) {
  TempDir dir;
  auto store = must(SqliteStore::open(dir.path() / "events.db", database_key()));
  using notices::AppNoticeKind;
  const AppNoticeKind none[] = {AppNoticeKind::signed_out};
  must(store->mark_notices_seen(none));
  EXPECT_EQ(must(store->kv_get(notices::kKey)), std::optional<std::string>("[]"));

  // Six recordings leave four entries. Repeated signed_out notices each stay (the 40 kept in the
  // next test show this), so the three unseen connections_reset fold into one entry, and the list
  // is ordered oldest first.
  for (int i = 0; i < 3; ++i) must(store->record_notice(AppNoticeKind::connections_reset));
  for (int i = 0; i < 3; ++i) must(store->record_notice(AppNoticeKind::signed_out));
  auto list = must(store->notices());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].kind, AppNoticeKind::connections_reset);
  const AppNoticeKind reset[] = {AppNoticeKind::connections_reset};
  must(store->mark_notices_seen(reset));
  must(store->record_notice(AppNoticeKind::connections_reset));
  EXPECT_EQ(must(store->notices()).size(), 5u) << "once seen, it may be recorded again";

  // The list holds at most 50 entries and drops the oldest, so only database_moved_aside entries
  // remain.
  for (int i = 0; i < 50; ++i) must(store->record_notice(AppNoticeKind::database_moved_aside));
  list = must(store->notices());
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().kind, AppNoticeKind::database_moved_aside);

  // On reading, an unknown kind becomes unknown, a missing seen flag means unseen, and extra
  // fields are ignored. Rewriting stores times in UTC with milliseconds: +02:00 midnight becomes
  // 2025-12-31T22:00:00Z and .5 becomes .500.
  must(store->kv_set(notices::kKey,
                     "[{\"kind\":\"from_the_future\",\"at\":\"2026-01-01T00:00:00+02:00\",\"extra\":1},"
                     "{\"kind\":\"signed_out\",\"at\":\"2026-01-02T00:00:00.5Z\",\"seen\":true}]"));
  list = must(store->notices());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].kind, AppNoticeKind::unknown);
  EXPECT_FALSE(list[0].seen);
  must(store->mark_notices_seen(none));
  EXPECT_EQ(must(store->kv_get(notices::kKey)),
            std::optional<std::string>("[{\"kind\":\"unknown\",\"at\":\"2025-12-31T22:00:00Z\",\"seen\":false},"
                                       "{\"kind\":\"signed_out\",\"at\":\"2026-01-02T00:00:00.500Z\",\"seen\":true}]"));

  // A stored list that cannot be read is reported as no notices, and the next recording starts a
  // new list with one entry. The bad values here include a missing or invalid time, a repeated key
  // and trailing text.
  for (const char* unreadable : {"not json", "[{\"kind\":\"signed_out\"}]", "[{\"kind\":\"signed_out\",\"at\":\"x\"}]",
                                 "[{\"kind\":\"a\",\"kind\":\"b\",\"at\":\"2026-01-01T00:00:00Z\"}]", "[] trailing"}) {
    must(store->kv_set(notices::kKey, unreadable));
    EXPECT_TRUE(must(store->notices()).empty()) << unreadable;
    must(store->record_notice(AppNoticeKind::signed_out));
    EXPECT_EQ(must(store->notices()).size(), 1u) << unreadable;
  }
}

// Two store objects on the same file record 20 notices each at the same time. All 40 survive, so
// each recording's read and rewrite of the shared list does not overwrite the other store's
// additions.
TEST(Notices, TwoCopiesOfTheProgramNeverLoseEachOthersNotices) {
  TempDir dir;
  auto first = must(SqliteStore::open(dir.path() / "events.db", database_key()));
  auto second = must(SqliteStore::open(dir.path() / "events.db", database_key()));
  auto record = [](SqliteStore& store) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.record_notice(notices::AppNoticeKind::signed_out));
  };
  std::thread a(record, std::ref(*first));
  std::thread b(record, std::ref(*second));
  a.join();
  b.join();
  EXPECT_EQ(must(first->notices()).size(), 40u);
}

}  // namespace
}  // namespace bramble::store::testing
