// Event-log compaction (migration step 2) on real rows of a version-1 database.
#include <bramble/core/model.hpp>
#include <bramble/core/rewrite_record.hpp>
#include <bramble/store/compaction.hpp>

#include "support.hpp"

namespace bramble::store::testing {
namespace {

// Two chats let the test show that a call id from one chat never settles a decision in the other.
const std::string kChat = "55555555-5555-4555-8555-555555555555";
const std::string kOtherChat = "66666666-6666-4666-8666-666666666666";

// Bodies are built with the core writer, so expected rows can be compared byte for byte with what
// compaction writes.
std::string decision_body(core::HookPoint point, std::optional<std::string> tool_id, core::HookDecision decision) {
  return core::write_event(core::Event::HookDecision{point, std::move(tool_id), std::move(decision), std::nullopt});
}

std::string call_body(std::string id, nlohmann::json args) {
  return core::write_event(core::Event::ToolCall{std::move(id), "search", std::move(args)});
}

// Each test opens a keyed connection on a version-1 schema and inserts rows straight into the
// events table, bypassing the store.
class Compaction : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = keyed(dir_.path() / "events.db");
    build_version(connection_, 1);
  }
  std::string body(const std::string& chat, std::int64_t seq) {
    auto stmt = must(connection_.prepare("SELECT body FROM events WHERE session_id=?1 AND seq=?2"));
    must(stmt.bind(1, chat));
    must(stmt.bind(2, seq));
    // A missing row reads as "<gone>", so a deleted row shows up as a failed comparison instead of
    // an error.
    return must(stmt.step()) ? must(stmt.text(0)) : "<gone>";
  }
  std::vector<std::int64_t> seqs(const std::string& chat) {
    std::vector<std::int64_t> out;
    auto stmt = must(connection_.prepare("SELECT seq FROM events WHERE session_id=?1 ORDER BY seq"));
    must(stmt.bind(1, chat));
    while (must(stmt.step())) out.push_back(must(stmt.integer(0)));
    return out;
  }
  std::string all_rows() {
    // Session, seq and body of every row are joined into one string, used to show that a second
    // compaction pass changes nothing.
    return text_of(connection_, "SELECT group_concat(session_id || seq || body, '\n') FROM events");
  }

  TempDir dir_;
  Connection connection_;
};

TEST_F(Compaction, DecisionsTakeTheirRecordedForm) {
  using core::HookDecision;
  using core::HookPoint;
  const nlohmann::json args = {{"query", "abc"}, {"n", 3}};
  const nlohmann::json rewritten = {{"query", "xyz"}, {"n", 3}};
  const std::string deny = decision_body(HookPoint::pre_tool_call, "call-1", HookDecision::deny("no"));
  const std::string ask = decision_body(HookPoint::pre_tool_call, "call-1", HookDecision::require_approval("ask"));
  const std::string summarised = decision_body(
      HookPoint::pre_tool_call, "call-1", HookDecision::rewrite({{"changed", {"/a"}}, {"changed_count", 1}}));
  // The body is cut short so it cannot parse, and compaction must leave it as it is.
  const std::string not_json = "{\"type\":\"hook_decision\",broken";

  // Row plan: 1 is the call the rewrites point to. Deny (2) and require_approval (4) stay, and
  // allow (3) is deleted. The full rewrite (5) becomes a change summary. Rewrites with no matching
  // call (6 model call, 7 unknown id, 11 other chat's id) get the unknown summary. The existing
  // summary (8) stays.
  insert_row(connection_, kChat, 1, call_body("call-1", args));
  insert_row(connection_, kChat, 2, deny);
  insert_row(connection_, kChat, 3, decision_body(HookPoint::pre_tool_call, "call-1", HookDecision::allow()));
  insert_row(connection_, kChat, 4, ask);
  insert_row(connection_, kChat, 5, decision_body(HookPoint::pre_tool_call, "call-1", HookDecision::rewrite(rewritten)));
  insert_row(connection_, kChat, 6, decision_body(HookPoint::pre_model_call, std::nullopt,
                                                  HookDecision::rewrite({{"system", "x"}})));
  insert_row(connection_, kChat, 7, decision_body(HookPoint::pre_tool_call, "missing-call",
                                                  HookDecision::rewrite(rewritten)));
  insert_row(connection_, kChat, 8, summarised);
  insert_row(connection_, kChat, 9,
             decision_body(HookPoint::pre_tool_call, "call-1",
                           HookDecision::rewrite({{"changed", {}}, {"changed_count", 0}, {"extra", true}})));
  insert_row(connection_, kChat, 10, not_json);
  // The same call id in another chat must never be used.
  insert_row(connection_, kOtherChat, 1, call_body("call-2", args));
  insert_row(connection_, kChat, 11, decision_body(HookPoint::pre_tool_call, "call-2", HookDecision::rewrite(rewritten)));

  must(compaction::compact_event_log(connection_));

  // Rows are not renumbered after a deletion, so seq 3 is simply missing.
  EXPECT_EQ(seqs(kChat), (std::vector<std::int64_t>{1, 2, 4, 5, 6, 7, 8, 9, 10, 11})) << "allow leaves a gap";
  EXPECT_EQ(body(kChat, 2), deny);
  EXPECT_EQ(body(kChat, 4), ask);
  EXPECT_EQ(body(kChat, 8), summarised);
  EXPECT_EQ(body(kChat, 10), not_json);
  auto rewrite_of = [](const nlohmann::json& value) {
    return decision_body(core::HookPoint::pre_tool_call, "call-1", core::HookDecision::rewrite(value));
  };
  EXPECT_EQ(body(kChat, 5), rewrite_of(core::rewrite_summary(args, rewritten)));
  // Only /query differs between args and rewritten, so the summary lists that one pointer with a
  // count of 1.
  EXPECT_NE(body(kChat, 5).find("{\"changed\":[\"/query\"],\"changed_count\":1}"), std::string::npos) << body(kChat, 5);
  EXPECT_EQ(body(kChat, 6), decision_body(core::HookPoint::pre_model_call, std::nullopt,
                                          core::HookDecision::rewrite(core::unknown_rewrite_summary())));
  EXPECT_EQ(body(kChat, 7), decision_body(core::HookPoint::pre_tool_call, "missing-call",
                                          core::HookDecision::rewrite(core::unknown_rewrite_summary())));
  // Row 9 carries an extra key, so it is not taken as a summary. It is diffed against the call's
  // arguments like any other full rewrite.
  EXPECT_EQ(body(kChat, 9), rewrite_of(core::rewrite_summary(args, nlohmann::json{{"changed", nlohmann::json::array()},
                                                                                   {"changed_count", 0},
                                                                                   {"extra", true}})));
  EXPECT_EQ(body(kChat, 11), decision_body(core::HookPoint::pre_tool_call, "call-2",
                                           core::HookDecision::rewrite(core::unknown_rewrite_summary())));

  // Compaction must be idempotent, and the whole table is compared after a second run.
  const std::string once = all_rows();
  must(compaction::compact_event_log(connection_));
  EXPECT_EQ(all_rows(), once) << "a second run changes nothing";
}

TEST_F(Compaction, BulkyPreparedRequestsShrinkToTheirDigests) {
  const std::vector<core::ToolSpec> tools = {{"read_file", "Reads a file", {{"type", "object"}}}};
  nlohmann::json tools_json = nlohmann::json::array();
  for (const auto& tool : tools) tools_json.push_back(core::to_json(tool));
  const std::string system = "You are Tidemark. " + std::string(5000, 'x');
  // Built by hand so the row holds the full system text and tool schema inline, unlike the form
  // write_event gives at the next step.
  const std::string bulky =
      "{\"type\":\"model_request_prepared\",\"system\":" + core::json_string(system) + ",\"tools\":" + tools_json.dump() +
      "}";
  const std::string already = core::write_event(core::Event::model_request_prepared(system, tools));
  const std::string no_tools = "{\"type\":\"model_request_prepared\",\"system\":\"s\"}";
  insert_row(connection_, kChat, 1, bulky);
  insert_row(connection_, kChat, 2, already);
  insert_row(connection_, kChat, 3, no_tools);

  must(compaction::compact_event_log(connection_));

  // Expected digests come from building the same event through core, so the test does not compute
  // hashes itself.
  const auto expected = std::get<core::Event::ModelRequestPrepared>(core::Event::model_request_prepared(system, tools).kind);
  // The compact body puts both digests first and keeps the system and tools keys, now empty, so it
  // still reads as an event.
  EXPECT_EQ(body(kChat, 1), "{\"type\":\"model_request_prepared\",\"system_sha256\":\"" + expected.system_sha256 +
                                "\",\"tools_sha256\":\"" + expected.tools_sha256 + "\",\"system\":\"\",\"tools\":[]}");
  EXPECT_EQ(body(kChat, 2), already);
  // A row with no tools field is not rewritten.
  EXPECT_EQ(body(kChat, 3), no_tools);
  auto read_back = core::read_event(body(kChat, 1));
  ASSERT_TRUE(read_back) << "the compact row still reads as an event";

  const std::string once = all_rows();
  must(compaction::compact_event_log(connection_));
  EXPECT_EQ(all_rows(), once);
}

// Opening a version-1 file through the store runs compaction during migration, so the allow
// decision at seq 2 disappears.
TEST_F(Compaction, OpeningAVersionOneDatabaseCompactsIt) {
  insert_row(connection_, kChat, 1, core::write_event(started()));
  insert_row(connection_, kChat, 2,
             decision_body(core::HookPoint::pre_tool_call, "c", core::HookDecision::allow()));
  insert_row(connection_, kChat, 3, core::write_event(user_message("hi")));
  // Replacing the connection closes the test's own handle before the store opens the same file.
  connection_ = Connection();
  auto store = must(SqliteStore::open(dir_.path() / "events.db", database_key()));
  auto records = must(store->read_chat(uuid(kChat), 0));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].seq, 1);
  EXPECT_EQ(records[1].seq, 3);
  auto list = must(store->list_chats(kProject));
  ASSERT_EQ(list.size(), 1u);
  // last_seq stays 3 even though the chat now holds only two records.
  EXPECT_EQ(list[0].last_seq, 3);
}

}  // namespace
}  // namespace bramble::store::testing
