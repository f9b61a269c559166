// The session log: appending, reading with lenient decoding, listing with titles, and the small
// per-chat questions.
#include <regex>
#include <thread>

#include "support.hpp"

namespace bramble::store::testing {
namespace {

// Two chat ids, used separately so seq numbering and deletes can be checked per chat.
const core::Uuid kChat = uuid("77777777-7777-4777-8777-777777777777");
const core::Uuid kChat2 = uuid("88888888-8888-4888-8888-888888888888");

// An approval request for a write action, matched to later events by its id.
core::Event approval_requested(std::string id) {
  core::Event::ApprovalRequested request;
  request.id = std::move(id);
  request.kind = "write";
  request.summary = "Write a file";
  request.justification = "asked";
  return request;
}

// An approval of the request with this id, given by "desktop-user".
core::Event approval_resolved(std::string id) {
  return core::Event::ApprovalResolved{std::move(id), true, "desktop-user", std::nullopt, std::nullopt};
}

class SessionLog : public ::testing::Test {
 protected:
  void SetUp() override { store_ = must(SqliteStore::open(dir_.path() / "events.db", database_key())); }

  std::int64_t append(const core::Uuid& chat, core::Event event) {
    return must(store_->append_record(chat, std::move(event))).seq;
  }
  // Writes a raw row with a chosen seq, body and timestamp, bypassing encoding so the tests can
  // store bodies and times that do not decode.
  void insert_raw(const core::Uuid& chat, std::int64_t seq, std::string_view body,
                  std::string_view ts = "2026-01-01T00:00:00+00:00") {
    store_->with_connection([&](Connection& c) { insert_row(c, chat.to_string(), seq, body, ts); });
  }
  // Collects the seq of each record read_chat returns from `from` onward, in the order it returns
  // them.
  std::vector<std::int64_t> read_seqs(const core::Uuid& chat, std::int64_t from = 0) {
    std::vector<std::int64_t> seqs;
    for (const auto& record : must(store_->read_chat(chat, from))) seqs.push_back(record.seq);
    return seqs;
  }

  TempDir dir_;
  std::shared_ptr<SqliteStore> store_;
};

// Seq numbers start at 1 for each chat. append and append_record share one counter.
TEST_F(SessionLog, AppendsNumberFromOneAndRestartAfterDelete) {
  EXPECT_EQ(append(kChat, started()), 1);
  EXPECT_EQ(append(kChat, user_message("hi")), 2);
  EXPECT_EQ(append(kChat2, started()), 1) << "numbering is per chat";
  EXPECT_EQ(must(store_->append(kChat, assistant_text("hello"))), 3);

  // delete_session reports whether anything was deleted. After deleting, the chat's numbering
  // starts again at 1.
  EXPECT_TRUE(must(store_->delete_session(kChat)));
  EXPECT_FALSE(must(store_->delete_session(kChat)));
  EXPECT_EQ(append(kChat, started()), 1);
}

// The row stores the chat id as text and a UTC timestamp with a +00:00 offset and 0, 3, 6 or 9
// fraction digits, which parses back to the record's time. It also stores schema version 1, a NULL
// parent_seq and exactly the codec's JSON as the body.
TEST_F(SessionLog, StoredRowIsTheCodecTextWithAnOffsetTime) {
  core::Event message = core::Event::UserMessage{"héllo \"quoted\"", {core::FileRef{"a.txt", std::nullopt}}};
  auto record = must(store_->append_record(kChat, message));
  EXPECT_EQ(record.schema_version, 1u);
  EXPECT_EQ(record.event, message);
  store_->with_connection([&](Connection& c) {
    auto stmt = must(c.prepare("SELECT session_id, ts, schema_version, parent_seq, body FROM events"));
    ASSERT_TRUE(must(stmt.step()));
    EXPECT_EQ(must(stmt.text(0)), "77777777-7777-4777-8777-777777777777");
    const std::string ts = must(stmt.text(1));
    EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << ts;
    EXPECT_EQ(core::parse_rfc3339(ts), std::optional(record.ts));
    EXPECT_EQ(must(stmt.integer(2)), 1);
    EXPECT_TRUE(stmt.is_null(3));
    EXPECT_EQ(must(stmt.text(4)), core::write_event(message));
  });
  auto records = must(store_->read_chat(kChat, 0));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], record);
}

TEST_F(SessionLog, DurableAppendsRestoreNormalSynchronousEvenWhenTheInsertFails) {
  auto synchronous = [&] { return store_->with_connection([](Connection& c) { return count_of(c, "PRAGMA synchronous"); }); };
  append(kChat, tool_result("call-1"));
  EXPECT_EQ(synchronous(), 1);
  append(kChat, approval_resolved("call-1"));
  append(kChat, core::Event::ExecutionStarted{"call-1"});
  EXPECT_EQ(synchronous(), 1);

  // A temporary trigger aborts every insert, forcing the append to fail after it has begun.
  store_->with_connection([](Connection& c) {
    must(c.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  });
  auto refused = store_->append_record(kChat, tool_result("call-2"));
  ASSERT_FALSE(refused);
  // The trigger's text becomes the error message, and the abort is classed as "constraint".
  EXPECT_EQ(refused.error().message(), "refused");
  EXPECT_EQ(refused.error().code(), "constraint");
  EXPECT_EQ(synchronous(), 1);
  store_->with_connection([](Connection& c) { must(c.exec("DROP TRIGGER temp.refuse")); });
  // The failed append used no number, so the next one gets 4 after the three earlier appends.
  EXPECT_EQ(append(kChat, user_message("still usable")), 4) << "a failure under the mutex leaves the store usable";
}

// Rows 3 and 4 have a known kind with bad data and an unknown kind, and row 5 has an unreadable
// time. All three are skipped, and the read goes on.
TEST_F(SessionLog, ReadRangesAndLenientDecoding) {
  CapturedDiagnostics diagnostics;
  insert_raw(kChat, 1, core::write_event(started()));
  insert_raw(kChat, 2, core::write_event(user_message("hi")));
  insert_raw(kChat, 3, "{\"type\":\"usage\",\"input\":\"lots\"}");
  insert_raw(kChat, 4, "{\"type\":\"kind_from_the_future\",\"x\":1}");
  insert_raw(kChat, 5, core::write_event(assistant_text("hello")), "yesterday");
  insert_raw(kChat, 6, core::write_event(assistant_text("later")), "2026-01-01T01:00:00.5-02:00");

  // `from` is an inclusive lower bound, so reading from 0 or from 1 returns the same rows.
  EXPECT_EQ(read_seqs(kChat, 0), (std::vector<std::int64_t>{1, 2, 6}));
  EXPECT_EQ(read_seqs(kChat, 1), (std::vector<std::int64_t>{1, 2, 6}));
  EXPECT_EQ(read_seqs(kChat, 3), (std::vector<std::int64_t>{6}));
  EXPECT_TRUE(read_seqs(kChat, 7).empty());
  // An offset time is normalised to UTC: 01:00:00.5 at -02:00 is 03:00:00.5Z.
  EXPECT_EQ(must(store_->read_chat(kChat, 6))[0].ts, *core::parse_rfc3339("2026-01-01T03:00:00.5Z"));

  // Only the skip warnings are kept, each flattened to "name=value " pairs in their field order:
  // session, seq, kind, error.
  const auto warnings = diagnostics.all();
  std::vector<std::string> reported;
  for (const auto& d : warnings) {
    if (d.message != "skipping an event this version cannot read") continue;
    std::string line;
    for (const auto& [name, value] : d.fields) line += name + "=" + value + " ";
    reported.push_back(line);
  }
  const std::string session = kChat.to_string();
  EXPECT_EQ(reported, (std::vector<std::string>{
                          "session=" + session + " seq=3 kind=usage error=decode_data ",
                          "session=" + session + " seq=4 kind=kind_from_the_future error=decode_data ",
                          "session=" + session + " seq=5 kind=assistant_text error=timestamp ",
                      }))
      << "each unreadable row is reported once per run";
}

// For these bodies a decode failure fails the whole read, unlike the skipped rows above. The
// message names the failing seq, and the error code tells bad JSON (decode_syntax) from bad
// content (decode_data).
TEST_F(SessionLog, UnreadableMustDecodeRowsFailTheWholeRead) {
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"{\"type\":\"user_message\"}", "decode_data"},
      {"{\"type\":\"tool_result\",\"id\":1}", "decode_data"},
      {"not json at all", "decode_syntax"},
      {"{\"kind\":\"no type\"}", "decode_data"},
  };
  for (const auto& [body, code] : bodies) {
    SCOPED_TRACE(body);
    // Clearing the chat each time leaves row 7 as the only bad row after a readable row 1.
    must(store_->delete_session(kChat));
    insert_raw(kChat, 1, core::write_event(started()));
    insert_raw(kChat, 7, body);
    auto read = store_->read_chat(kChat, 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(),
              "Part of this chat (event 7) was saved in a form this version of Tidemark cannot read. Update Tidemark "
              "to open it.");
    EXPECT_EQ(read.error().code(), code);
    // The generic read path fails the same way, and error_kind gives back the same code.
    auto through_interface = store_->read(kChat, 0);
    ASSERT_FALSE(through_interface);
    EXPECT_EQ(store_->error_kind(through_interface.error()), code);
  }
  // A user message with an unreadable time also fails the whole read with the "timestamp" code,
  // while the assistant text with a bad time above was skipped.
  insert_raw(kChat2, 1, core::write_event(user_message("x")), "not a time");
  auto bad_time = store_->read_chat(kChat2, 0);
  ASSERT_FALSE(bad_time);
  EXPECT_EQ(bad_time.error().code(), "timestamp");
}

// Whitespace runs collapse to one space and the ends are trimmed. Up to 60 characters are kept,
// and longer text is cut to 60 plus an ellipsis. 59 a's and " word" keep the space before the
// ellipsis. é counts as one character, and blank text, including U+3000, becomes "New chat".
TEST(ChatTitle, FollowsTheWhitespaceAndLengthRules) {
  const std::string sixty(60, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Plan\tthe   trip \n to  Oslo  ", "Plan the trip to Oslo"},
      {sixty, sixty},
      {sixty + "b", sixty + "\u2026"},
      {sixty + "   ", sixty},
      {std::string(59, 'a') + " word", std::string(59, 'a') + " \u2026"},
      {"\u00e9" + std::string(70, 'e'), "\u00e9" + std::string(59, 'e') + "\u2026"},
      {" \u3000\n\t", "New chat"},
      {"", "New chat"},
  };
  for (const auto& [text, title] : cases) EXPECT_EQ(chat_title(text), title) << text;
}

// Chats are ordered by last activity, newest first. A rename's row counts toward last_seq but not
// toward last_active, so the renamed chat sorts by its March 2 message, not its March 5 rename.
TEST_F(SessionLog, ListsAProjectsChatsWithTitlesNewestFirst) {
  const core::Uuid renamed_chat = uuid("99999999-9999-4999-8999-999999999999");
  const core::Uuid untitled = uuid("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  const core::Uuid elsewhere = uuid("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
  const core::Uuid no_project = uuid("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
  insert_raw(kChat, 1, core::write_event(started()), "2026-03-01T10:00:00+00:00");
  insert_raw(kChat, 2, core::write_event(user_message(std::string(61, 'x'))), "2026-03-01T10:00:01+00:00");
  insert_raw(renamed_chat, 1, core::write_event(started()), "2026-03-02T10:00:00+00:00");
  insert_raw(renamed_chat, 2, core::write_event(user_message("first message")), "2026-03-02T10:00:01+00:00");
  insert_raw(renamed_chat, 3, core::write_event(renamed("  Trip   plans ")), "2026-03-05T10:00:00+00:00");
  insert_raw(untitled, 1, core::write_event(started()), "2026-02-01T10:00:00+00:00");
  insert_raw(untitled, 2, core::write_event(user_message(" \n ")), "2026-02-01T10:00:01+00:00");
  insert_raw(elsewhere, 1, core::write_event(started(kOtherProject)), "2026-04-01T10:00:00+00:00");
  // A session_started whose project is a number belongs to no project, so it is left out of the
  // list and chat_project gives nullopt for it.
  insert_raw(no_project, 1, "{\"type\":\"session_started\",\"project\":7}", "2026-05-01T10:00:00+00:00");

  auto chats = must(store_->list_chats(kProject));
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[0].id, renamed_chat);
  // A renamed title wins over the first message and is whitespace-normalised.
  EXPECT_EQ(chats[0].title, "Trip plans");
  EXPECT_EQ(chats[0].last_seq, 3);
  // started_at and last_active are the stored timestamp texts, returned unchanged.
  EXPECT_EQ(chats[0].started_at, "2026-03-02T10:00:00+00:00");
  EXPECT_EQ(chats[0].last_active, "2026-03-02T10:00:01+00:00") << "renaming is not activity";
  EXPECT_EQ(chats[1].id, kChat);
  EXPECT_EQ(chats[1].title, std::string(60, 'x') + "\u2026");
  EXPECT_EQ(chats[1].project_id, kProject);
  EXPECT_EQ(chats[2].id, untitled);
  EXPECT_EQ(chats[2].title, "New chat");
  EXPECT_TRUE(must(store_->list_chats(uuid("dddddddd-dddd-4ddd-8ddd-dddddddddddd"))).empty());
  EXPECT_EQ(must(store_->list(kOtherProject)).size(), 1u);

  EXPECT_EQ(must(store_->chat_project(elsewhere)), std::optional(kOtherProject));
  EXPECT_EQ(must(store_->chat_project(no_project)), std::nullopt);
  EXPECT_EQ(must(store_->chat_renamed_title(renamed_chat)), std::optional<std::string>("Trip plans"));
  EXPECT_EQ(must(store_->chat_renamed_title(kChat)), std::nullopt);
  // An empty rename is stored, and reading it gives "New chat".
  insert_raw(kChat, 3, core::write_event(renamed("")));
  EXPECT_EQ(must(store_->chat_renamed_title(kChat)), std::optional<std::string>("New chat"));
}

// All three lookups give nullopt for a chat with no rows instead of failing.
TEST_F(SessionLog, FirstEventAndQuestionsAboutUnknownChats) {
  const core::Uuid unknown = uuid("eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee");
  EXPECT_EQ(must(store_->first_event(unknown)), std::nullopt);
  EXPECT_EQ(must(store_->chat_project(unknown)), std::nullopt);
  EXPECT_EQ(must(store_->chat_renamed_title(unknown)), std::nullopt);
  append(kChat, started());
  append(kChat, user_message("x"));
  EXPECT_EQ(must(store_->first_event(kChat)), std::optional(started()));
  // A session_started missing its fields makes first_event fail instead of returning nullopt.
  insert_raw(kChat2, 1, "{\"type\":\"session_started\"}");
  auto broken = store_->first_event(kChat2);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "the chat's first event could not be read");
}

// A chat awaits approval while some request id has no later resolution or tool result with the
// same id. A resolution earlier in the log does not answer a later request, and a request whose id
// is not text is not counted. Listed entries pair the chat with its project.
TEST_F(SessionLog, ChatsAwaitingApproval) {
  struct Case {
    std::string name;
    std::vector<std::string> bodies;  // after the chat's session_started
    bool awaiting;
  };
  const std::vector<Case> cases = {
      {"open request", {core::write_event(approval_requested("a"))}, true},
      {"resolved later", {core::write_event(approval_requested("a")), core::write_event(approval_resolved("a"))},
       false},
      {"answered by a result", {core::write_event(approval_requested("a")), core::write_event(tool_result("a"))},
       false},
      {"resolution of another call", {core::write_event(approval_requested("a")), core::write_event(approval_resolved("b"))},
       true},
      {"resolution before the request", {core::write_event(approval_resolved("a")), core::write_event(approval_requested("a"))},
       true},
      {"id is not text",
       {"{\"type\":\"approval_requested\",\"id\":5,\"kind\":\"k\",\"summary\":\"s\",\"preview\":null,"
        "\"justification\":\"j\"}"},
       false},
      {"two open requests", {core::write_event(approval_requested("a")), core::write_event(approval_requested("b"))},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting first gives every case a fresh chat with session_started at seq 1 and its bodies
    // from seq 2.
    must(store_->delete_session(kChat));
    insert_raw(kChat, 1, core::write_event(started()));
    std::int64_t seq = 1;
    for (const auto& body : c.bodies) insert_raw(kChat, ++seq, body);
    auto awaiting = must(store_->chats_awaiting_approval());
    if (c.awaiting) {
      EXPECT_EQ(awaiting, (std::vector<std::pair<core::Uuid, core::Uuid>>{{kChat, kProject}}));
    } else {
      EXPECT_TRUE(awaiting.empty());
    }
  }
  // A chat without a sessions row is never listed.
  must(store_->delete_session(kChat));
  insert_raw(kChat2, 1, core::write_event(approval_requested("a")));
  EXPECT_TRUE(must(store_->chats_awaiting_approval()).empty());
}

// Four threads append 50 messages each to one chat. The 200 rows must read back numbered 1 to 200
// with no gap or repeat.
TEST_F(SessionLog, ConcurrentAppendsToOneChatGetDistinctSeqs) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(store_->append_record(kChat, user_message("m")));
    });
  }
  for (auto& w : writers) w.join();
  auto seqs = read_seqs(kChat);
  ASSERT_EQ(seqs.size(), 200u);
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<std::int64_t>(i + 1));
}

}  // namespace
}  // namespace bramble::store::testing
