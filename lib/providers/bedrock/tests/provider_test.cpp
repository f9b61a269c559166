/*
 * Drives BedrockProvider end to end against an in-process fake router: each test queues replies on
 * the fake, streams one fixed request, and checks the events or failure returned, what the fake
 * received and how many sends it saw. The fixture builds each provider from a Transport whose
 * sleep hook records every retry wait, so backoff can be checked without waiting unless real_sleep
 * is set. TestAccess supplies the router address and tokens and records refusals. TearDown fails
 * any test in which the fake noticed a problem.
 */
#include "bramble/bedrock/converse_body.hpp"
#include "bramble/bedrock/provider.hpp"
#include "bramble/bedrock/retry.hpp"

#include "bramble/router_fake/router_fake.hpp"
#include "bramble/router_fake/test_access.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace bramble::bedrock {
namespace {

namespace fake = router_fake;
using namespace std::chrono_literals;
using core::ErrorKind;
using core::ModelEvent;
using fake::Reply;
using Item = std::expected<ModelEvent, core::Failure>;

// A provider on the fake router with short time-outs. `real_sleep` keeps the waits real so that
// the fake's arrival times show them; otherwise waits are only recorded.
struct ProviderTest : ::testing::Test {
  fake::RouterFake router;
  std::shared_ptr<fake::TestAccess> access = std::make_shared<fake::TestAccess>(router.base_url());
  std::mutex waits_mutex;
  // Each delay the provider passed to the sleep hook, in call order; an empty vector means no
  // retry wait happened, as several tests check.
  std::vector<std::chrono::nanoseconds> waits;
  // When false the hook returns true at once, so a 20 s retry-after costs nothing; tests that
  // compare the fake's arrival times set it to true first.
  bool real_sleep = false;

  Transport transport() {
    Transport t;
    t.client = std::make_shared<router_client::HttpClient>(
        router_client::HttpSettings{.connect_timeout = 2000ms, .read_timeout = 1000ms});
    // 50 ms is the first backoff step: ConnectionFailures expects it doubled to 100 and 200 ms,
    // and the break-off resend test expects one 50 ms wait.
    t.base_delay = 50ms;
    // TextReplyGivesDeltas relies on a bound like this one, since its body is held open for 3 s
    // yet run must return in under 2.5 s.
    t.drain_limit = 200ms;
    t.sleep = [this](std::chrono::nanoseconds delay, std::stop_token stop) {
      {
        std::lock_guard lock(waits_mutex);
        waits.push_back(delay);
      }
      // With real_sleep the wait goes through interruptible_sleep with the caller's stop token;
      // otherwise the wait counts as completed immediately.
      return real_sleep ? Transport::interruptible_sleep(delay, stop) : true;
    };
    return t;
  }

  BedrockProvider provider(const char* id = "au.anthropic.claude-sonnet-4-6", std::optional<Transport> t = {}) {
    // Model::parse(id).value() throws if the id does not parse, which fails the test. A
    // caller-built Transport replaces the default one whole, so tests that change one setting
    // start from transport() and edit it.
    return BedrockProvider(Model::parse(id).value(), t ? *t : transport(), router_client::RouterClient(access));
  }

  static core::ModelRequest hello() {
    // One user message saying Hello; TextReplyGivesDeltas compares the posted body with
    // converse_body_bytes of this same request.
    return core::ModelRequest{"", {core::Message{"user", {core::MessagePart::Text{"Hello"}}}}, {}, 100};
  }

  // Every item of a reply until it ends.
  static std::vector<Item> drain(core::ModelReply& reply) {
    // next({}) gets a default stop token and returns an empty optional when the reply ends;
    // failures arrive as items and are collected like events.
    std::vector<Item> items;
    while (auto item = reply.next({})) items.push_back(std::move(*item));
    return items;
  }

  std::vector<Item> run(BedrockProvider& p) {
    auto reply = p.stream(hello(), {});
    // chain_text is only evaluated when the expectation fails, so error() is never read from a
    // successful reply.
    EXPECT_TRUE(reply.has_value()) << reply.error().chain_text();
    // The EXPECT records the failure but carries on, so an empty vector comes back and the
    // caller's size assertions fail as well.
    if (!reply) return {};
    return drain(**reply);
  }

  core::Failure stream_error(BedrockProvider p) {
    // Takes the provider by value so callers can pass provider() straight in. If stream
    // unexpectedly succeeds, a default Failure is returned and the caller's later find checks fail
    // on it.
    auto reply = p.stream(hello(), {});
    EXPECT_FALSE(reply.has_value());
    return reply ? core::Failure() : reply.error();
  }

  // front() is only reached when problems() is non-empty, because gtest evaluates the streamed
  // message only on failure.
  void TearDown() override { EXPECT_TRUE(router.problems().empty()) << router.problems().front(); }
};

// The events before the first error (which, when there is one, is last).
std::vector<ModelEvent> events_of(const std::vector<Item>& items) {
  // Failures are skipped rather than ending the loop; comparing the result's size with
  // items.size() shows whether any item was a failure.
  std::vector<ModelEvent> events;
  for (const auto& item : items) {
    if (item.has_value()) events.push_back(*item);
  }
  return events;
}

// Null when the failure holds no ModelFailure, as for AccountBlocked or ContextOverflow.
const core::ModelFailure* model_failure_of(const core::Failure& failure) { return failure.find<core::ModelFailure>(); }

TEST_F(ProviderTest, TextReplyGivesDeltasUsageAndDoneAndIgnoresWhatFollows) {
  auto frames = fake::text_reply({"Hello", " there"});
  // After the reply's own frames come a plain string and a truncated text delta padded with nine
  // 0xFF bytes; neither may become an event or an error, so reading must stop at Done.
  frames.push_back("garbage after the reply, never decoded");
  frames.push_back(fake::text_delta(0, "late").substr(0, 9) + std::string(9, '\xFF'));
  Reply reply = Reply::events(frames);
  reply.hold_open = 3s;  // the body stays open: draining it is cut short
  router.enqueue(reply);
  auto p = provider();
  const auto started = std::chrono::steady_clock::now();
  auto items = run(p);
  // hold_open is 3 s, so finishing under 2.5 s shows the provider does not wait for the body to
  // close after Done.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  ASSERT_EQ(items.size(), 4u);
  for (const auto& item : items) ASSERT_TRUE(item.has_value()) << item.error().message;
  EXPECT_EQ(*items[0], (ModelEvent{ModelEvent::TextDelta{"Hello"}}));
  EXPECT_EQ(*items[1], (ModelEvent{ModelEvent::TextDelta{" there"}}));
  EXPECT_EQ(*items[2], (ModelEvent{ModelEvent::Usage{10, 5, 0, 0}}));
  EXPECT_EQ(*items[3], (ModelEvent{ModelEvent::Done{}}));

  const auto received = router.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/v1/bedrock/converse-stream/au.anthropic.claude-sonnet-4-6");
  EXPECT_EQ(received[0].body, converse_body_bytes(hello(), p.model()));
  // The request must carry the client identity header.
  EXPECT_EQ(received[0].header("x-tide-mark-client"), router_client::client_identity());
}

TEST_F(ProviderTest, ColonsInTheModelIdArePostedEscaped) {
  router.enqueue(Reply::events(fake::text_reply({"ok"})));
  // The colon in the version suffix must be posted as %3A in the path.
  auto p = provider("anthropic.claude-3-5-sonnet-20240620-v1:0");
  run(p);
  ASSERT_EQ(router.count(), 1u);
  EXPECT_EQ(router.received()[0].target, "/v1/bedrock/converse-stream/anthropic.claude-3-5-sonnet-20240620-v1%3A0");
}

TEST_F(ProviderTest, AccountRefusalsAndRouterRefusals) {
  // The first 401 makes the provider resend with a fresh token; the second ends the stream with
  // AccountBlocked and sends nothing more, with no backoff wait.
  router.enqueue(Reply::refusal(401, "unauthenticated", "first"));
  router.enqueue(Reply::refusal(401, "unauthenticated", "Please sign in again."));
  auto blocked = stream_error(provider());
  EXPECT_EQ(router.count(), 2u);
  // refused() lists each token the router refused, together with a flag; the test expects false
  // for the first token and true for the second, the one that blocked.
  EXPECT_EQ(access->refused(), (std::vector<std::pair<std::string, bool>>{{"token-1", false}, {"token-2", true}}));
  ASSERT_NE(blocked.find<core::AccountBlocked>(), nullptr);
  // The blocked failure carries the last refusal's code, its message and req-2, the id of the
  // second send.
  EXPECT_EQ(*blocked.find<core::AccountBlocked>(), (core::AccountBlocked{"unauthenticated", "Please sign in again.", "req-2"}));
  EXPECT_TRUE(waits.empty());

  // The code is padded with spaces; it must come back trimmed as limit_reached and be reported to
  // access as ErrorCode::LimitReached.
  router.enqueue(Reply::refusal(402, " limit_reached ", "The monthly limit is used up."));
  auto limited = stream_error(provider());
  ASSERT_NE(limited.find<core::AccountBlocked>(), nullptr);
  EXPECT_EQ(limited.find<core::AccountBlocked>()->code, "limit_reached");
  EXPECT_EQ(access->codes(), std::vector<account_api::ErrorCode>{account_api::ErrorCode::LimitReached});

  struct Case {
    std::string code;
    ErrorKind kind;
    std::size_t sends;
  };
  // Router refusals with status 502: only upstream_error and internal are retried, using all four
  // sends. An unknown code maps to server_error and is shown as unknown in the detail.
  const Case cases[] = {
      {"brand_new_code", ErrorKind::server_error, 1},      {"too_many_streams", ErrorKind::too_many_replies, 1},
      {"model_not_allowed", ErrorKind::model_unavailable, 1}, {"upstream_error", ErrorKind::server_error, 4},
      {"internal", ErrorKind::server_error, 4},
  };
  for (const auto& c : cases) {
    const auto before = router.count();
    router.always(Reply::refusal(502, c.code, "No luck."));
    auto failure = stream_error(provider());
    const auto* model = model_failure_of(failure);
    ASSERT_NE(model, nullptr) << c.code;
    EXPECT_EQ(model->kind, c.kind) << c.code;
    // router.count() is cumulative across cases, so the sends for one case are the difference from
    // before.
    EXPECT_EQ(router.count() - before, c.sends) << c.code;
    const std::string shown = c.code == "brand_new_code" ? "unknown" : c.code;
    EXPECT_EQ(model->detail, "Tidemark's servers: No luck. (" + shown + ")");
    EXPECT_TRUE(model->request_id.has_value());
  }
}

TEST_F(ProviderTest, BusyServerIsRetriedAtTheDelayItAsksFor) {
  real_sleep = true;
  // The 250 ms from retry-after-ms replaces the 50 ms base delay on each of the three waits before
  // the fourth and last send.
  Reply busy = Reply::plain(503, {{"retry-after-ms", "250"}}, "{\"message\":\"Bedrock is busy\"}");
  router.always(busy);
  auto failure = stream_error(provider());
  const auto received = router.received();
  ASSERT_EQ(received.size(), 4u);
  // Gaps of at least 240 ms allow 10 ms of clock slack below the requested 250 ms.
  for (std::size_t i = 1; i < received.size(); ++i) EXPECT_GE(received[i].at - received[i - 1].at, 240ms);
  EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>(3, 250ms));
  ASSERT_NE(model_failure_of(failure), nullptr);
  // req-4 is the fourth send's id; the detail joins the status, the reason phrase and the body's
  // message field.
  EXPECT_EQ(*model_failure_of(failure),
            (core::ModelFailure{ErrorKind::server_busy, "req-4", "Bedrock 503 Service Unavailable: Bedrock is busy"}));
}

TEST_F(ProviderTest, FailingServerBacksOffByDoubling) {
  real_sleep = true;
  auto t = transport();
  // With a 500 ms base and no retry-after header, the waits double to 500, 1000 and 2000 ms, so
  // sends arrive at about 0, 500, 1500 and 3500 ms.
  t.base_delay = 500ms;
  router.always(Reply::plain(500));
  auto failure = stream_error(provider("au.anthropic.claude-sonnet-4-6", t));
  const auto received = router.received();
  ASSERT_EQ(received.size(), 4u);
  // Each arrival is checked with 10 ms of slack against those cumulative times.
  EXPECT_GE(received[1].at - received[0].at, 490ms);
  EXPECT_GE(received[2].at - received[0].at, 1490ms);
  EXPECT_GE(received[3].at - received[0].at, 3490ms);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{500ms, 1000ms, 2000ms}));
  ASSERT_NE(model_failure_of(failure), nullptr);
  EXPECT_EQ(model_failure_of(failure)->kind, ErrorKind::server_error);
  // A 500 with an empty body gives just the status and reason phrase as the message.
  EXPECT_EQ(failure.message, "Bedrock 500 Internal Server Error");
}

TEST_F(ProviderTest, RetryBudgetAndWhatIsNeverRetried) {
  // 20 s, then 40 s would pass the 30 s budget: two sends.
  router.always(Reply::plain(429, {{"retry-after", "20"}}));
  // Only 20 s is recorded, and because the hook does not really sleep, the budget check runs
  // instantly.
  auto throttled = stream_error(provider());
  EXPECT_EQ(router.count(), 2u);
  EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>{20s});
  EXPECT_EQ(model_failure_of(throttled)->kind, ErrorKind::server_busy);

  struct Case {
    Reply reply;
    std::size_t sends;
    ErrorKind kind;
    std::string detail;
  };
  // A 403 AccessDeniedException is not retried. A 400 whose error type is ThrottlingException is
  // treated as busy and retried, and only the part before the colon is shown. A 501 is sent once
  // and its body trimmed; a 504 is retried. A 501-byte 422 body is clipped to 500 characters plus
  // a trailing marker.
  const Case cases[] = {
      {Reply::plain(403, {{"x-amzn-errortype", "AccessDeniedException"}}, "{\"Message\":\"No access to the model\"}"), 1,
       ErrorKind::model_unavailable, "Bedrock 403 Forbidden: No access to the model (AccessDeniedException)"},
      {Reply::plain(400, {{"x-amzn-errortype", "ThrottlingException:http://internal/"}}), 4, ErrorKind::server_busy,
       "Bedrock 400 Bad Request (ThrottlingException)"},
      {Reply::plain(501, {}, "  not here  "), 1, ErrorKind::server_error, "Bedrock 501 Not Implemented: not here"},
      {Reply::plain(504), 4, ErrorKind::server_error, "Bedrock 504 Gateway Timeout"},
      {Reply::plain(422, {}, std::string(501, 'x')), 1, ErrorKind::server_error,
       "Bedrock 422 Unprocessable Entity: " + std::string(500, 'x') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    const auto before = router.count();
    router.always(c.reply);
    auto failure = stream_error(provider());
    const auto* model = model_failure_of(failure);
    ASSERT_NE(model, nullptr) << c.detail;
    EXPECT_EQ(model->kind, c.kind) << c.detail;
    EXPECT_EQ(model->detail, c.detail);
    EXPECT_EQ(router.count() - before, c.sends) << c.detail;
  }

  // Both texts count as too long regardless of case; the result is a ContextOverflow with a
  // request id, and the 400 is never resent.
  for (const char* message : {"{\"message\":\"Input is too long for requested model.\"}", "{\"message\":\"INPUT IS TOO LONG\"}"}) {
    const auto before = router.count();
    router.always(Reply::plain(400, {}, message));
    auto overflow = stream_error(provider());
    ASSERT_NE(overflow.find<core::ContextOverflow>(), nullptr);
    EXPECT_TRUE(overflow.find<core::ContextOverflow>()->request_id.has_value());
    EXPECT_TRUE(overflow.message.starts_with("Bedrock 400 Bad Request: ")) << overflow.message;
    EXPECT_EQ(router.count() - before, 1u);
  }
}

TEST_F(ProviderTest, BodySizeLimit) {
  auto p = provider();
  auto big = hello();
  // 6291456 bytes of text yield a body the provider refuses before sending and reports as 7 MB;
  // router.count() staying put shows nothing went out.
  big.messages[0].parts[0] = core::MessagePart::Text{std::string(6291456, 'a')};
  const auto before = router.count();
  auto refused = p.stream(big, {});
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().find<core::ContextOverflow>(), nullptr);
  EXPECT_EQ(refused.error().message, "the request is 7 MB, more than the Tidemark server accepts");
  EXPECT_EQ(router.count(), before);

  router.always(Reply::plain(200));
  // A body of exactly kMaxBodyBytes sent through attempt must arrive whole, so the limit admits
  // its own size.
  const std::string exact(kMaxBodyBytes, ' ');
  auto patient = transport();  // a large upload on a loaded machine may take a while
  // Only read_timeout is set here, so the other HttpSettings fields keep their defaults.
  patient.client = std::make_shared<router_client::HttpClient>(router_client::HttpSettings{.read_timeout = 20000ms});
  // attempt posts the given bytes to the given path using the patient Transport and a RouterClient
  // on the same access.
  auto sent = attempt(patient, router_client::RouterClient(access), "/v1/bedrock/converse-stream/m", exact, {});
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_EQ(router.received().back().body.size(), kMaxBodyBytes);
}

TEST_F(ProviderTest, DamagedStreamsAndCutShortReplies) {
  const std::string good = fake::text_delta(0, "fine");
  std::string flipped = fake::text_delta(0, "broken");
  // Flipping one bit near the end of the frame leaves its length intact, so decoding gets as far
  // as the checksum and fails there.
  flipped[flipped.size() - 8] ^= 0x04;
  struct Case {
    std::vector<std::string> frames;
    ErrorKind kind;
    std::string detail;
  };
  // Every case first hands out the good delta and then ends in one failure: an oversized frame
  // length, a bad checksum, a max_tokens stop, or an exception frame whose throttling type maps to
  // server_busy.
  const Case cases[] = {
      {{fake::message_start(), good, fake::prelude(16777217, 0)}, ErrorKind::server_error,
       "Bedrock sent a reply that is not a valid event stream (frame length 16777217)"},
      {{fake::message_start(), good, flipped}, ErrorKind::server_error,
       "Bedrock sent a damaged reply (a frame's checksum did not match)"},
      {{fake::message_start(), good, fake::block_stop(0), fake::message_stop("max_tokens")}, ErrorKind::reply_cut_short,
       "Bedrock cut the reply short: it reached the output token limit"},
      {{fake::message_start(), good, fake::exception_frame("throttlingException", {{"message", "slow down"}})},
       ErrorKind::server_busy, "Bedrock reported an error mid-reply: slow down (throttlingException)"},
  };
  for (const auto& c : cases) {
    Reply reply = Reply::events(c.frames);
    // The body stays open for 2 s, so the failure must come from what was read, not from the
    // connection closing.
    reply.hold_open = 2s;
    router.enqueue(reply);
    auto p = provider();
    auto items = run(p);
    ASSERT_EQ(items.size(), 2u) << c.detail;
    EXPECT_EQ(events_of(items), std::vector<ModelEvent>{ModelEvent::TextDelta{"fine"}});
    ASSERT_FALSE(items[1].has_value());
    const auto* model = model_failure_of(items[1].error());
    ASSERT_NE(model, nullptr) << c.detail;
    // Request ids count sends across the whole test, so the current id is req- followed by
    // router.count().
    EXPECT_EQ(*model, (core::ModelFailure{c.kind, "req-" + std::to_string(router.count()), c.detail}));
  }
}

TEST_F(ProviderTest, AReplyThatBreaksOffBeforeTheAnswerIsSentOnceMore) {
  // The first reply carries two complete signed reasoning blocks, and then the connection is cut
  // before any text.
  std::vector<std::string> broken = {fake::message_start(),        fake::reasoning_text(0, "first thought"),
                                     fake::reasoning_signature(0, "s1"), fake::block_stop(0),
                                     fake::reasoning_text(1, "second"), fake::reasoning_signature(1, "s2"),
                                     fake::block_stop(1)};
  Reply cut = Reply::events(broken);
  cut.cut_off = true;
  router.enqueue(cut);
  auto answer = fake::text_reply({"Answer"});
  // The second reply has one reasoning block inserted after its first frame, ahead of the text.
  answer.insert(answer.begin() + 1, {fake::reasoning_text(0, "again"), fake::reasoning_signature(0, "s3"), fake::block_stop(0)});
  router.enqueue(Reply::events(answer));

  // The resend is reported on stderr, which is captured here so its exact text can be compared.
  testing::internal::CaptureStderr();
  auto p = provider();
  auto items = run(p);
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_EQ(router.count(), 2u);
  // The resend waits one base delay of 50 ms.
  EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>{50ms});
  EXPECT_EQ(diagnostics,
            "bedrock: the reply to router request req-1 broke off before any text; sent it again as router request req-2\n");
  // The thinking deltas from the broken reply still reach the consumer, but only the second
  // reply's block, signed s3, produces a Reasoning event.
  std::vector<ModelEvent> expected = {
      ModelEvent::ThinkingDelta{"first thought"},
      ModelEvent::ThinkingDelta{"second"},
      ModelEvent::ThinkingDelta{"again"},
      ModelEvent::Reasoning{{{"signature", "s3"}, {"text", "again"}, {"type", "bedrock_reasoning"}}},
      ModelEvent::TextDelta{"Answer"},
      ModelEvent::Usage{10, 5, 0, 0},
      ModelEvent::Done{},
  };
  // Equal sizes mean no item was a failure.
  ASSERT_EQ(events_of(items).size(), items.size());
  EXPECT_EQ(events_of(items), expected);
}

TEST_F(ProviderTest, ASecondBreakOffAndABreakOffAfterTheAnswerReachTheConsumer) {
  // The same cut reply is queued twice: the first break-off is resent, and the second reaches the
  // consumer as an interrupted failure after one ThinkingDelta from each attempt.
  Reply cut = Reply::events({fake::message_start(), fake::reasoning_text(0, "hm")});
  cut.cut_off = true;
  router.enqueue(cut);
  router.enqueue(cut);
  testing::internal::CaptureStderr();
  auto p = provider();
  auto items = run(p);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(router.count(), 2u);
  ASSERT_EQ(items.size(), 3u);
  ASSERT_FALSE(items[2].has_value());
  const auto* model = model_failure_of(items[2].error());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->kind, ErrorKind::interrupted);
  EXPECT_EQ(model->request_id, "req-2");
  EXPECT_TRUE(model->detail.starts_with("the connection to Bedrock broke off mid-reply: ")) << model->detail;

  // Once text has been handed out, a break-off is not resent.
  Reply late = Reply::events({fake::message_start(), fake::text_delta(0, "Half an ans"), fake::block_stop(0),
                              fake::message_stop("end_turn")});  // closes without its metadata
  router.enqueue(late);
  auto again = provider();
  auto more = run(again);
  // Only one more send, because the break-off came after text had been handed out.
  EXPECT_EQ(router.count(), 3u);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(model_failure_of(more[1].error())->detail, "the connection to Bedrock closed before the reply was complete");
  EXPECT_EQ(model_failure_of(more[1].error())->kind, ErrorKind::interrupted);
}

TEST_F(ProviderTest, SilenceBeforeAndDuringTheReply) {
  Reply slow_head = Reply::events(fake::text_reply({"late"}));
  // A delay_head of 2500 ms exceeds the 1000 ms read timeout; this is not retried, and no request
  // id is known.
  slow_head.delay_head = 2500ms;
  router.enqueue(slow_head);
  auto before = stream_error(provider());
  EXPECT_EQ(router.count(), 1u);  // not retried
  EXPECT_EQ(*model_failure_of(before), (core::ModelFailure{ErrorKind::server_busy, std::nullopt,
                                                           "Bedrock did not start replying within 300 s"}));

  Reply stalls = Reply::events({fake::message_start(), fake::text_delta(0, "a"), fake::text_delta(0, "b")});
  // Gaps of 250 ms stay under the 1000 ms read timeout, but the 3 s of silent hold_open afterwards
  // trips it mid-reply.
  stalls.delay_chunks = 250ms;
  stalls.hold_open = 3s;
  router.enqueue(stalls);
  auto p = provider();
  auto items = run(p);
  ASSERT_EQ(items.size(), 3u);  // chunks 250 ms apart stay within the limit
  const auto* model = model_failure_of(items[2].error());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(*model, (core::ModelFailure{ErrorKind::interrupted, "req-2", "Bedrock went quiet mid-reply: nothing arrived for 300 s"}));
}

TEST_F(ProviderTest, StoppingEndsTheReplyWithoutAResend) {
  Reply slow = Reply::events({fake::message_start(), fake::reasoning_text(0, "thinking"), fake::text_delta(1, "late")});
  // Chunks are 400 ms apart with a 20 s read timeout, so only the stop at 1000 ms can end this
  // reply, and it falls between the thinking delta and the late text.
  slow.delay_chunks = 400ms;
  router.always(slow);
  auto t = transport();
  t.client = std::make_shared<router_client::HttpClient>(router_client::HttpSettings{.read_timeout = 20000ms});
  auto p = provider("au.anthropic.claude-sonnet-4-6", t);
  auto reply = p.stream(hello(), {});
  ASSERT_TRUE(reply.has_value());
  std::stop_source stop;
  // jthread joins when it is destroyed, so the stopper has finished before the test returns.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(1000ms);
    stop.request_stop();
  });
  std::vector<Item> items;
  while (auto item = (*reply)->next(stop.get_token())) items.push_back(std::move(*item));
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_EQ(events_of(items), std::vector<ModelEvent>{ModelEvent::ThinkingDelta{"thinking"}});
  // After the stop, next returns nothing instead of a failure item, so only the thinking delta is
  // collected.
  EXPECT_EQ(items.size(), 1u);
  // Stopping neither resends nor waits.
  EXPECT_EQ(router.count(), 1u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(ProviderTest, ConnectionFailuresAreRetriedAsNetworkErrors) {
  // Opening and then destroying a fake router leaves a port with nothing listening, so every
  // connect fails.
  int closed_port = 0;
  {
    fake::RouterFake gone;
    closed_port = gone.port();
  }
  access = std::make_shared<fake::TestAccess>("http://127.0.0.1:" + std::to_string(closed_port));
  auto failure = stream_error(provider());
  // Connection failures back off 50, 100 and 200 ms and give up after the fourth attempt, with
  // kind network and no request id because no router answered.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{50ms, 100ms, 200ms}));
  const auto* model = model_failure_of(failure);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->kind, ErrorKind::network);
  EXPECT_EQ(model->request_id, std::nullopt);
  EXPECT_TRUE(model->detail.starts_with("the request to Bedrock failed: ")) << model->detail;
  // The detail must not expose the request path.
  EXPECT_EQ(model->detail.find("/v1/"), std::string::npos);

  access = std::make_shared<fake::TestAccess>(router.base_url());
  // When no token can be had, the stream fails with code no_token and nothing is sent.
  access->fail_tokens(true);
  auto no_token = stream_error(provider());
  EXPECT_EQ(no_token.code, "no_token");
  EXPECT_EQ(router.count(), 0u);
}

TEST_F(ProviderTest, WhatTheProviderTellsAboutItself) {
  auto p = provider();
  EXPECT_EQ(p.info(), (core::ProviderInfo{"AWS Bedrock", "au.anthropic.claude-sonnet-4-6", "ap-southeast-2", {}}));
  EXPECT_EQ(p.egress_hosts(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(p.max_input_tokens(), 200000u);
  EXPECT_FALSE(p.residency().statement.has_value());
  EXPECT_EQ(provider("au.meta.llama3-70b").max_input_tokens(), 128000u);

  // via_router refuses a model id it does not allow, here a us. one. It does not validate the URL:
  // "not a url" builds, and its egress host is empty.
  auto refused = BedrockProvider::via_router("us.anthropic.claude-sonnet-4-6", access);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("the Bedrock model \"us.anthropic.claude-sonnet-4-6\" is not allowed"));
  auto built = BedrockProvider::via_router("au.anthropic.claude-sonnet-4-6", std::make_shared<fake::TestAccess>("not a url"));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ((*built)->egress_hosts(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace bramble::bedrock
