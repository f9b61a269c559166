/*
 * Unit tests for Reply, which turns decoded event-stream frames into model events, and for the
 * retry helpers that read error headers, retry delays and error texts. Each frame is built as
 * bytes by the fake's encoders, decoded back with Decoder, and fed in order to one Reply, whose
 * read returns that frame's events or a Failure. The tests fix which frames yield nothing, which
 * are errors with or without a ModelFailure, how stop reasons and exception frames map to error
 * kinds, and the exact wording of each message.
 */
#include "bramble/bedrock/reply.hpp"
#include "bramble/bedrock/retry.hpp"

#include "bramble/router_fake/event_stream.hpp"

#include <gtest/gtest.h>

namespace bramble::bedrock {
namespace {

namespace fake = router_fake;
using core::ErrorKind;
using core::ModelEvent;
using nlohmann::json;

// Decodes exactly one frame; value() on both layers throws if the bytes are not a whole, valid
// frame, which fails the test.
Frame frame_of(const std::string& bytes) {
  Decoder decoder;
  decoder.push(bytes);
  return decoder.next_frame().value().value();
}

// Feeds frames to one Reply; the events of all, or the first error's failure.
std::expected<Reply::Events, core::Failure> read_all(Reply& reply, const std::vector<std::string>& frames) {
  // Stops at the first failing frame; events read before it are dropped from the result, so a test
  // sees either all the events or just the failure.
  Reply::Events all;
  for (const auto& bytes : frames) {
    auto events = reply.read(frame_of(bytes));
    if (!events) return std::unexpected(events.error());
    all.insert(all.end(), events->begin(), events->end());
  }
  return all;
}

std::expected<Reply::Events, core::Failure> read_all(const std::vector<std::string>& frames) {
  // A fresh Reply for each call, for tests that need no state after reading.
  Reply reply;
  return read_all(reply, frames);
}

TEST(ReplyRead, TextAnswerEndsWithUsageAndDone) {
  Reply reply;
  auto events = read_all(reply, fake::text_reply({"Hel", "lo"}));
  ASSERT_TRUE(events.has_value()) << events.error().message;
  const Reply::Events expected{ModelEvent::TextDelta{"Hel"}, ModelEvent::TextDelta{"lo"},
                               ModelEvent::Usage{10, 5, 0, 0}, ModelEvent::Done{}};
  EXPECT_EQ(*events, expected);
  // finished() is true once both the stop and the metadata after it have been read.
  EXPECT_TRUE(reply.finished());
}

TEST(ReplyRead, UsageCountsCacheIntoInputAndTreatsOddCountsAsZero) {
  // The input count includes cache reads and writes: 100 + 30 + 20 = 150, and the two cache fields
  // are also reported on their own.
  auto events = read_all({fake::message_stop("end_turn"), fake::metadata(100, 7, 30, 20)});
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->at(0), (ModelEvent{ModelEvent::Usage{150, 7, 30, 20}}));

  // A negative count, a fractional one and a number given as a string each become 0, and so does
  // an absent cache-write field.
  auto odd = read_all({fake::message_stop("tool_use"),
                       fake::event_frame("metadata", {{"usage", {{"inputTokens", -4}, {"outputTokens", 2.5}, {"cacheReadInputTokens", "9"}}}})});
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->at(0), (ModelEvent{ModelEvent::Usage{0, 0, 0, 0}}));
}

TEST(ReplyRead, MetadataBeforeTheStopIsIgnored) {
  Reply reply;
  // Metadata that arrives before messageStop yields no Usage and leaves the reply unfinished.
  auto events = read_all(reply, {fake::text_delta(0, "a"), fake::metadata(1, 1)});
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->size(), 1u);
  EXPECT_FALSE(reply.finished());
}

TEST(ReplyRead, ToolCallsAreGatheredAndParsedAtTheirStop) {
  // Argument deltas for a block are joined and parsed only at its stop: tu-1's two pieces make one
  // object, while a call with no deltas, or only whitespace, gets an empty object.
  auto events = read_all({fake::tool_start(1, "tu-1", "read_file"), fake::tool_delta(1, "{\"path\":"),
                          fake::tool_delta(1, "\"a.md\"}"), fake::block_stop(1), fake::tool_start(2, "tu-2", "list"),
                          fake::block_stop(2), fake::tool_start(3, "tu-3", "list"), fake::tool_delta(3, " \n "),
                          fake::block_stop(3)});
  ASSERT_TRUE(events.has_value()) << events.error().message;
  const Reply::Events expected{ModelEvent::ToolCall{"tu-1", "read_file", json{{"path", "a.md"}}},
                               ModelEvent::ToolCall{"tu-2", "list", json::object()},
                               ModelEvent::ToolCall{"tu-3", "list", json::object()}};
  EXPECT_EQ(*events, expected);
}

TEST(ReplyRead, ReasoningBlocks) {
  // Reasoning text is streamed as thinking deltas and also joined, with the signature, into the
  // Reasoning event at the block's stop.
  auto signed_block = read_all({fake::reasoning_text(0, "Think"), fake::reasoning_text(0, "ing."),
                                fake::reasoning_signature(0, "sig"), fake::block_stop(0)});
  ASSERT_TRUE(signed_block.has_value());
  const Reply::Events expected{
      ModelEvent::ThinkingDelta{"Think"}, ModelEvent::ThinkingDelta{"ing."},
      ModelEvent::Reasoning{json{{"signature", "sig"}, {"text", "Thinking."}, {"type", "bedrock_reasoning"}}}};
  EXPECT_EQ(*signed_block, expected);

  // Redacted chunks stream as empty thinking deltas, and their data is joined unchanged into the
  // redacted field.
  auto redacted = read_all({fake::reasoning_redacted(4, "AAA"), fake::reasoning_redacted(4, "BBB"), fake::block_stop(4)});
  ASSERT_TRUE(redacted.has_value());
  const Reply::Events hidden{ModelEvent::ThinkingDelta{""}, ModelEvent::ThinkingDelta{""},
                             ModelEvent::Reasoning{json{{"redacted", "AAABBB"}, {"type", "bedrock_reasoning"}}}};
  EXPECT_EQ(*redacted, hidden);
}

TEST(ReplyRead, FramesThatCarryNoEvents) {
  // None of these frames is an error: a missing message or event type, a ping, an image block, a
  // citation delta, a delta with no delta field, and a stop for a block never started all yield
  // nothing.
  auto events = read_all({
      fake::message_start(),
      fake::encode_frame({{":event-type", std::string("contentBlockDelta")}}, "not json"),  // no message type
      fake::encode_frame({{":message-type", std::string("ping")}}, ""),
      fake::encode_frame({{":message-type", std::string("event")}}, "{}"),  // no event type
      fake::event_frame("contentBlockStart", {{"contentBlockIndex", 0}, {"start", {{"image", {}}}}}),
      fake::event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"citation", {}}}}}),
      fake::event_frame("contentBlockDelta", {{"contentBlockIndex", 0}}),
      fake::block_stop(9),
  });
  ASSERT_TRUE(events.has_value()) << events.error().message;
  EXPECT_TRUE(events->empty());
}

TEST(ReplyRead, MalformedEventsArePlainErrors) {
  struct Case {
    std::vector<std::string> frames;
    std::string message;
  };
  // Each of these is a plain Failure without a ModelFailure. A block index that is negative or not
  // a number counts as missing, and a tool delta for index 0 after a text block there counts as a
  // call never started.
  const Case cases[] = {
      {{fake::tool_delta(0, "{}")}, "Bedrock sent tool call arguments for a call it never started"},
      {{fake::text_delta(0, "a"), fake::tool_delta(0, "{}")}, "Bedrock sent tool call arguments for a call it never started"},
      {{fake::text_delta(0, "a"), fake::reasoning_text(0, "r")}, "Bedrock sent reasoning inside a block that is not reasoning"},
      {{fake::event_frame("contentBlockStart", {{"contentBlockIndex", 0}, {"start", {{"toolUse", {{"name", "x"}}}}}})},
       "Bedrock sent a tool call without its toolUseId"},
      {{fake::event_frame("contentBlockStart", {{"contentBlockIndex", 0}, {"start", {{"toolUse", {{"toolUseId", "i"}, {"name", ""}}}}}})},
       "Bedrock sent a tool call without its name"},
      {{fake::event_frame("contentBlockDelta", {{"contentBlockIndex", -1}, {"delta", {{"text", "a"}}}})},
       "Bedrock sent a contentBlockDelta without its contentBlockIndex"},
      {{fake::event_frame("contentBlockStop", {{"contentBlockIndex", "0"}})}, "Bedrock sent a contentBlockStop without its contentBlockIndex"},
      {{fake::event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", 5}}}})}, "Bedrock sent a text delta without its text"},
      {{fake::tool_start(0, "i", "n"), fake::event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"toolUse", {}}}}})},
       "Bedrock sent a tool call delta without its input"},
  };
  for (const auto& c : cases) {
    auto events = read_all(c.frames);
    ASSERT_FALSE(events.has_value()) << c.message;
    EXPECT_EQ(events.error().message, c.message);
    EXPECT_EQ(events.error().find<core::ModelFailure>(), nullptr);
  }
  // Unparseable JSON names the event type and appends the parser's detail after the opening
  // parenthesis.
  auto not_json = read_all({fake::encode_frame({{":message-type", std::string("event")}, {":event-type", std::string("messageStop")}}, "{oops")});
  ASSERT_FALSE(not_json.has_value());
  EXPECT_TRUE(not_json.error().message.starts_with("Bedrock sent a messageStop event that is not valid JSON (")) << not_json.error().message;
  // Arguments that do not parse at the stop name the tool in the message.
  auto bad_args = read_all({fake::tool_start(0, "i", "read_file"), fake::tool_delta(0, "{\"path\""), fake::block_stop(0)});
  ASSERT_FALSE(bad_args.has_value());
  EXPECT_TRUE(bad_args.error().message.starts_with("Bedrock sent a read_file call whose arguments are not valid JSON ("));
}

TEST(ReplyRead, StopReasons) {
  struct Case {
    std::optional<std::string> reason;
    std::string why;
  };
  // An absent reason and an unknown one both cut the reply short, and an unknown reason is shown
  // as given.
  const Case cases[] = {
      {"max_tokens", "it reached the output token limit"}, {"refusal", "the model declined to continue"},
      {"content_filtered", "its content filter stopped it"}, {"guardrail_intervened", "a guardrail stopped it"},
      {std::nullopt, "no reason given"},                    {"brand_new_reason", "brand_new_reason"},
  };
  for (const auto& c : cases) {
    // stop returns a failure for reasons that end the reply early, and nothing for the three
    // accepted reasons below.
    const auto failed = stop(c.reason);
    ASSERT_TRUE(failed.has_value()) << c.why;
    const auto* failure = failed->find<core::ModelFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->kind, ErrorKind::reply_cut_short);
    EXPECT_EQ(failure->detail, "Bedrock cut the reply short: " + c.why);
  }
  for (const char* accepted : {"end_turn", "tool_use", "stop_sequence"}) EXPECT_FALSE(stop(std::string(accepted)).has_value());
  // A filled context window is reported as a ContextOverflow, with its own detail text.
  const auto window = stop(std::string("model_context_window_exceeded"));
  ASSERT_TRUE(window && window->find<core::ContextOverflow>());
  EXPECT_EQ(window->find<core::ContextOverflow>()->detail,
            "Bedrock cut the reply short: the conversation filled the model's context window");

  // A stop reason that is not a text counts as none; events before it stand.
  Reply reply;
  auto events = read_all(reply, {fake::event_frame("messageStop", {{"stopReason", 3}})});
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error().message, "Bedrock cut the reply short: no reason given");
}

TEST(ReplyRead, ExceptionAndErrorFrames) {
  struct Case {
    std::string frame;
    ErrorKind kind;
    std::string detail;
  };
  // Throttling and service-unavailable types map to server_busy whatever the case of their first
  // letter, and every other type maps to server_error. The message is read from message or
  // Message; a frame with no type header or body falls back to its message type and "no details
  // given".
  const Case cases[] = {
      {fake::exception_frame("ThrottlingException", {{"message", "Too many tokens per minute."}}), ErrorKind::server_busy,
       "Bedrock reported an error mid-reply: Too many tokens per minute. (ThrottlingException)"},
      {fake::exception_frame("serviceUnavailableException", {{"Message", "down"}}), ErrorKind::server_busy,
       "Bedrock reported an error mid-reply: down (serviceUnavailableException)"},
      {fake::encode_frame({{":message-type", std::string("exception")}}, ""), ErrorKind::server_error,
       "Bedrock reported an error mid-reply: no details given (exception)"},
      {fake::exception_frame("validationException", {{"message", "bad field"}}), ErrorKind::server_error,
       "Bedrock reported an error mid-reply: bad field (validationException)"},
      {fake::error_frame("InternalFailure", "it broke"), ErrorKind::server_error,
       "Bedrock reported an error mid-reply: it broke (InternalFailure)"},
      {fake::encode_frame({{":message-type", std::string("error")}}, ""), ErrorKind::server_error,
       "Bedrock reported an error mid-reply: no details given (error)"},
  };
  for (const auto& c : cases) {
    auto events = read_all({c.frame});
    ASSERT_FALSE(events.has_value()) << c.detail;
    const auto* failure = events.error().find<core::ModelFailure>();
    ASSERT_NE(failure, nullptr) << c.detail;
    EXPECT_EQ(failure->kind, c.kind) << c.detail;
    EXPECT_EQ(failure->detail, c.detail);
  }
  // A validation error whose text says the input is too long becomes a ContextOverflow, with the
  // same message wording.
  auto overflow = read_all({fake::exception_frame("ValidationException", {{"message", "Input is too long for the model"}})});
  ASSERT_FALSE(overflow.has_value());
  ASSERT_NE(overflow.error().find<core::ContextOverflow>(), nullptr);
  EXPECT_EQ(overflow.error().message,
            "Bedrock reported an error mid-reply: Input is too long for the model (ValidationException)");
}

TEST(RetryHelpers, HeadersAndTexts) {
  using router_client::Headers;
  // The error type is trimmed and cut at its first colon; an empty part before the colon, or a
  // non-ASCII byte, gives none.
  EXPECT_EQ(error_type({{"x-amzn-errortype", " ThrottlingException:http://internal.amazon.com/ "}}), "ThrottlingException");
  EXPECT_EQ(error_type({{"x-amzn-errortype", ":x"}}), std::nullopt);
  EXPECT_EQ(error_type({{"x-amzn-errortype", "Thr\xC3\xB6ttling"}}), std::nullopt);

  using std::chrono::nanoseconds;
  struct Case {
    Headers headers;
    std::optional<nanoseconds> delay;
  };
  // retry-after-ms is read first, in milliseconds, so 1.5 gives 1,500,000 ns and outranks
  // retry-after. A negative value ends the lookup, while a non-number falls through to retry-after
  // in seconds. 0.0000000015 s is 1.5 ns and rounds to 2, and 2.5 ns also rounds to 2. A date,
  // infinity or a value too large gives none.
  const Case cases[] = {
      {{{"retry-after-ms", "250"}}, nanoseconds(250'000'000)},
      {{{"retry-after-ms", " 1.5 "}, {"retry-after", "9"}}, nanoseconds(1'500'000)},
      {{{"retry-after-ms", "-1"}, {"retry-after", "9"}}, std::nullopt},  // the other header is not asked then
      {{{"retry-after-ms", "soon"}, {"retry-after", "2"}}, nanoseconds(2'000'000'000)},
      {{{"retry-after", "+0.0000000015"}}, nanoseconds(2)},  // half to even
      {{{"retry-after", "0.0000000025"}}, nanoseconds(2)},
      {{{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}, std::nullopt},
      {{{"retry-after", "inf"}}, std::nullopt},
      {{{"retry-after", "1e400"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after(c.headers), c.delay) << testing::PrintToString(c.headers.front().value);
  }

  // clip keeps 500 characters, not bytes: 499 letters plus two two-byte characters make 501
  // characters, so the second one gives way to the trailing marker, while exactly 500 stay
  // untouched.
  const std::string long_text = std::string(499, 'a') + "\xC3\xA9\xC3\xA9";
  EXPECT_EQ(clip(long_text), std::string(499, 'a') + "\xC3\xA9\xE2\x80\xA6");
  EXPECT_EQ(clip(std::string(500, 'b')), std::string(500, 'b'));
  // too_long matches several phrasings of an oversized input, ignoring case.
  for (const char* text : {"INPUT IS TOO LONG", "prompt is too long: 210000 tokens", "Too many tokens", "exceeds the Context Window",
                           "max context length"}) {
    EXPECT_TRUE(too_long(text)) << text;
  }
  EXPECT_FALSE(too_long("input is fine"));

  // with_request_id attaches the id to the ModelFailure inside the failure, and stream_error's
  // failures have kind server_error.
  const auto wrapped = with_request_id(stream_error("Bedrock sent a damaged reply (a frame's checksum did not match)"), "req-9");
  const auto* failure = wrapped.find<core::ModelFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(*failure, (core::ModelFailure{ErrorKind::server_error, "req-9",
                                          "Bedrock sent a damaged reply (a frame's checksum did not match)"}));
  // The id also reaches a ContextOverflow that sits under an added context layer.
  auto nested = context_overflow("too big").context("while sending");
  nested = with_request_id(nested, "req-3");
  EXPECT_EQ(nested.find<core::ContextOverflow>()->request_id, "req-3");
}

}  // namespace
}  // namespace bramble::bedrock
