// The simple policy hooks and the order of the chain.
#include "bramble/hooks/chain.hpp"
#include "bramble/hooks/policy.hpp"

#include <bramble/core/model.hpp>

#include <gtest/gtest.h>

#include <typeinfo>

namespace bramble::hooks {
namespace {

using core::HookDecision;
using core::HookPoint;
using nlohmann::json;

// Builds a context with a fixed project root and call id and a fresh Uuid, then asks the hook with
// a default stop token. The point defaults to pre_tool_call, where most of these hooks act.
HookDecision ask(core::Hook& hook, std::string tool, json args, HookPoint point = HookPoint::pre_tool_call) {
  core::HookCtx ctx{"/project", "call-1", std::move(tool), std::move(args), core::Uuid::random()};
  return hook.on(point, ctx, {});
}

TEST(PathGuard, RefusesPathsOutsideTheProject) {
  PathGuard guard;
  struct Case {
    json args;
    std::optional<std::string> denied;
  };
  // Checked keys are path, filename and to: an absolute value or a ".." segment is denied, while
  // "..b" and "c..d" are ordinary names. Non-string values, unlisted keys such as folder, and
  // non-object arguments all pass. When both path and to are bad, the message names path.
  const Case cases[] = {
      {{{"path", "../x"}}, "path must be a relative path inside the project"},
      {{{"path", "a/../b"}}, "path must be a relative path inside the project"},
      {{{"path", "/tmp/x"}}, "path must be a relative path inside the project"},
      {{{"filename", ".."}}, "filename must be a relative path inside the project"},
      {{{"from", "ok.txt"}, {"to", "/etc/passwd"}}, "to must be a relative path inside the project"},
      {{{"to", "../b"}, {"path", "/a"}}, "path must be a relative path inside the project"},  // path comes first
      {{{"path", "a/b"}}, std::nullopt},
      {{{"path", "a/..b/c..d"}}, std::nullopt},
      {{{"path", 12}}, std::nullopt},
      {{{"folder", "../x"}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decision = ask(guard, "read_file", c.args);
    if (c.denied) {
      EXPECT_EQ(decision, HookDecision::deny(*c.denied)) << c.args.dump();
    } else {
      EXPECT_EQ(decision, HookDecision::allow()) << c.args.dump();
    }
  }
  // The same bad path is allowed at pre_model_call, so the guard judges only tool calls.
  EXPECT_EQ(ask(guard, "read_file", {{"path", "../x"}}, HookPoint::pre_model_call), HookDecision::allow());
}

// Both gates ask for approval for a tool named mcp.notion.search, or when replace is the boolean
// true; the string "true" does not count. Only the strict gate also stops the six document and
// code tools. When both rules apply, the explicit-approval reason is the one given.
TEST(ApprovalGate, RemoteToolsReplacementsAndStrictDocuments) {
  ApprovalGate relaxed(false);
  ApprovalGate strict(true);
  const auto needs = [](std::string_view reason) { return HookDecision::require_approval(std::string(reason)); };
  for (auto* gate : {&relaxed, &strict}) {
    EXPECT_EQ(ask(*gate, "mcp.notion.search", json::object()), needs(kExplicitApproval));
    EXPECT_EQ(ask(*gate, "write_file", {{"replace", true}}), needs(kExplicitApproval));
    EXPECT_EQ(ask(*gate, "write_file", {{"replace", "true"}}), HookDecision::allow());
    EXPECT_EQ(ask(*gate, "read_docx", json::object()), HookDecision::allow());
  }
  for (std::string tool : {"edit_docx", "create_pdf", "run_python", "create_docx", "create_html", "create_dashboard"}) {
    EXPECT_EQ(ask(relaxed, tool, json::object()), HookDecision::allow()) << tool;
    EXPECT_EQ(ask(strict, tool, json::object()), needs(kStrictApproval)) << tool;
  }
  EXPECT_EQ(ask(strict, "create_docx", {{"replace", true}}), needs(kExplicitApproval));
}

// The comparison is exact and case-sensitive: "FULL_ACCESS" passes. The hook does nothing at
// pre_model_call.
TEST(FullAccessDeny, RefusesOnlyTheExactWord) {
  FullAccessDeny deny;
  EXPECT_EQ(ask(deny, "run_python", {{"permission_level", "full_access"}}),
            HookDecision::deny("full_access is disabled in the MVP"));
  EXPECT_EQ(ask(deny, "run_python", {{"permission_level", "FULL_ACCESS"}}), HookDecision::allow());
  EXPECT_EQ(ask(deny, "run_python", {{"permission_level", "read"}}), HookDecision::allow());
  EXPECT_EQ(ask(deny, "run_python", {{"permission_level", "full_access"}}, HookPoint::pre_model_call),
            HookDecision::allow());
}

// Each egress string field is masked on its own, so text and from both start at [IDENTIFIER_1].
// Non-string fields such as thread_ids and limit come back unchanged inside the rewrite.
TEST(WebEgressRedact, MasksEachEgressFieldOnItsOwn) {
  WebEgressRedact redact;
  const auto mail = ask(redact, "email_search",
                        {{"text", "invoice 123456789"}, {"from", "acct 987654321"}, {"thread_ids", {"111222333444"}}});
  ASSERT_EQ(mail.type, HookDecision::Type::rewrite);
  EXPECT_EQ(mail.value, (json{{"text", "invoice [IDENTIFIER_1]"},
                              {"from", "acct [IDENTIFIER_1]"},
                              {"thread_ids", {"111222333444"}}}));
  const auto web = ask(redact, "web_search", {{"query", "abn 123456789 owner"}, {"limit", 5}});
  EXPECT_EQ(web, HookDecision::rewrite({{"query", "abn [IDENTIFIER_1] owner"}, {"limit", 5}}));
  EXPECT_EQ(ask(redact, "notion_search", {{"query", "123456789"}}), HookDecision::rewrite({{"query", "[IDENTIFIER_1]"}}));
  // read_file is not an egress tool. A query with nothing to mask, or a numeric query, gives allow
  // rather than a rewrite of the same value.
  EXPECT_EQ(ask(redact, "read_file", {{"path", "123456789"}}), HookDecision::allow());
  EXPECT_EQ(ask(redact, "web_search", {{"query", "weather in Hobart"}}), HookDecision::allow());
  EXPECT_EQ(ask(redact, "web_search", {{"query", 123456789}}), HookDecision::allow());
  WebEgressRedact off(false);
  EXPECT_EQ(ask(off, "web_search", {{"query", "123456789"}}), HookDecision::allow());
}

TEST(PiiRedact, RewritesTheModelRequestIntoAValidOne) {
  PiiRedact redact;
  core::ModelRequest request;
  request.messages.push_back({"user", {core::MessagePart::Text{"acct 123456789 ok"}}});
  // At pre_model_call the context's arguments carry the whole request JSON, and the rewrite must
  // parse back into a ModelRequest.
  const auto decision = ask(redact, "", core::to_json(request), HookPoint::pre_model_call);
  ASSERT_EQ(decision.type, HookDecision::Type::rewrite);
  auto back = core::model_request_from_json(decision.value);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<core::MessagePart::Text>(back->messages[0].parts[0].kind).text, "acct [IDENTIFIER_1] ok");

  request.messages[0].parts[0] = core::MessagePart::Text{"acct 12345678 ok"};
  // Eight digits mask nothing, so the decision is allow, not a no-op rewrite. The same hook
  // ignores pre_tool_call entirely.
  EXPECT_EQ(ask(redact, "", core::to_json(request), HookPoint::pre_model_call), HookDecision::allow());
  EXPECT_EQ(ask(redact, "read_file", {{"text", "123456789"}}), HookDecision::allow());  // tool calls are not its point
  PiiRedact off(false);
  request.messages[0].parts[0] = core::MessagePart::Text{"acct 123456789 ok"};
  EXPECT_EQ(ask(off, "", core::to_json(request), HookPoint::pre_model_call), HookDecision::allow());
}

// typeid on a reference gives the dynamic type, so only these exact classes are named. A subclass
// or any other hook reads "other", and ApprovalGate is labelled by its strict flag.
std::vector<std::string> kinds(const std::vector<std::shared_ptr<core::Hook>>& chain) {
  std::vector<std::string> out;
  for (const auto& hook : chain) {
    const core::Hook& h = *hook;
    if (typeid(h) == typeid(RefreshScope)) out.push_back("RefreshScope");
    else if (typeid(h) == typeid(FullAccessDeny)) out.push_back("FullAccessDeny");
    else if (typeid(h) == typeid(PathGuard)) out.push_back("PathGuard");
    else if (typeid(h) == typeid(ApprovalGate)) out.push_back(static_cast<const ApprovalGate&>(h).strict() ? "ApprovalGate(strict)" : "ApprovalGate");
    else if (typeid(h) == typeid(PiiRedact)) out.push_back("PiiRedact");
    else if (typeid(h) == typeid(WebEgressRedact)) out.push_back("WebEgressRedact");
    else if (typeid(h) == typeid(ConnectorTaint)) out.push_back("ConnectorTaint");
    else if (typeid(h) == typeid(BrowserSiteGate)) out.push_back("BrowserSiteGate");
    else out.push_back("other");
  }
  return out;
}

ChainInputs inputs(TurnKind kind, bool strict, std::shared_ptr<core::SessionStore> store,
                   std::optional<std::string> dashboard = std::nullopt) {
  ChainInputs in;
  in.kind = kind;
  in.strict = strict;
  in.store = std::move(store);
  in.dashboard_path = std::move(dashboard);
  return in;
}

TEST(HookChain, OrderForEachKindOfTurn) {
  auto store = std::make_shared<core::DiscardingSessionStore>();
  const std::vector<std::string> chat = {"FullAccessDeny", "PathGuard",      "ApprovalGate(strict)", "PiiRedact",
                                         "WebEgressRedact", "ConnectorTaint", "BrowserSiteGate"};
  // A chat turn with strict set runs seven hooks, and ApprovalGate is strict.
  EXPECT_EQ(kinds(hook_chain(inputs(TurnKind::chat, true, store))), chat);

  // A task run with a dashboard path puts RefreshScope first, which shifts ApprovalGate to index
  // 3. With strict false that gate is the relaxed one.
  auto task = chat;
  task.insert(task.begin(), "RefreshScope");
  task[3] = "ApprovalGate";
  ChainInputs run = inputs(TurnKind::task_run, false, store, "dash/sales.html");
  EXPECT_EQ(kinds(hook_chain(run)), task);
  // Without a dashboard path there is no RefreshScope, and FullAccessDeny leads again.
  run.dashboard_path.reset();
  EXPECT_EQ(kinds(hook_chain(run)).front(), "FullAccessDeny");

  // A recipe turn keeps only path, full-access and egress checks.
  EXPECT_EQ(kinds(hook_chain(inputs(TurnKind::recipe, true, store))),
            (std::vector<std::string>{"FullAccessDeny", "PathGuard", "WebEgressRedact"}));

  // The owners' hooks take the stand-ins' places.
  struct Marker final : core::Hook {
    // Allows everything; since its type is none of those listed, `kinds` reports it as "other".
    core::HookDecision on(core::HookPoint, const core::HookCtx&, std::stop_token) override { return HookDecision::allow(); }
  };
  std::string asked_for;
  ChainInputs owned = inputs(TurnKind::task_run, false, store, "dash/a.html");
  // The factory receives the turn's dashboard path, which is recorded to check that it is passed
  // through.
  owned.others.refresh_scope = [&](const std::string& path) {
    asked_for = path;
    return std::make_shared<Marker>();
  };
  owned.others.browser_site_gate = [] { return std::make_shared<Marker>(); };
  const auto with_owners = kinds(hook_chain(owned));
  EXPECT_EQ(asked_for, "dash/a.html");
  // Both ends read "other", so the two factories' hooks took the places of RefreshScope and
  // BrowserSiteGate.
  EXPECT_EQ(with_owners.front(), "other");
  EXPECT_EQ(with_owners.back(), "other");
  // For a fresh random chat id, every hook in the chain other than ConnectorTaint reports no
  // outside taint; ConnectorTaint is skipped here.
  for (const auto& hook : hook_chain(run)) {
    const core::Hook& h = *hook;
    if (typeid(h) != typeid(ConnectorTaint)) {
      EXPECT_EQ(hook->outside_taint(core::Uuid::random(), std::nullopt), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace bramble::hooks
