/*
 * Turns decoded event-stream frames into model events. Reply::read interprets one frame's headers
 * and JSON payload, keeping open content blocks in blocks_ by index. Tool-call arguments and
 * reasoning pieces accumulate there until contentBlockStop, while text deltas are emitted at once.
 * ReplyEvents pulls body chunks into the Decoder, calls read, and queues any extra events.
 * RetryingReply sits above it, holding back Reasoning events until the first other committing
 * event, so a reply that breaks off earlier can be resent once. Usage and Done come only after
 * messageStop followed by metadata.
 */
#include "bramble/bedrock/reply.hpp"

#include "bramble/bedrock/retry.hpp"

#include <cstdio>

namespace bramble::bedrock {
namespace {

using core::ErrorKind;
using core::ModelEvent;
using nlohmann::json;

// ASCII-only case-insensitive comparison; bytes outside A–Z compare exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Gives a pointer into value, or null when value is not an object or key is missing or not a
// string.
const std::string* text_member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Parses JSON; on failure gives the parser's message.
std::expected<json, std::string> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Accepts unsigned or non-negative signed integers; a missing, negative or non-integer index
// becomes a failure naming the event type.
std::expected<std::uint64_t, core::Failure> block_index(const json& payload, std::string_view event_type) {
  if (payload.is_object()) {
    auto it = payload.find("contentBlockIndex");
    if (it != payload.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it != payload.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  return std::unexpected(missing(event_type, "contentBlockIndex"));
}

// Any value other than a non-negative integer counts as zero, so a malformed usage report never
// fails the reply.
std::uint64_t count(const json& usage, const char* key) {
  if (!usage.is_object()) return 0;
  auto it = usage.find(key);
  if (it == usage.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return 0;  // missing, negative or not an integer
}

bool only_white_space(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::string id_or_none(const std::optional<std::string>& id) { return id ? *id : "none"; }

}  // namespace

core::Failure stream_error(std::string text) { return core::Failure("bedrock_stream", std::move(text)); }

core::Failure missing(std::string_view what, std::string_view field) {
  return stream_error("Bedrock sent a " + std::string(what) + " without its " + std::string(field));
}

// The three normal endings give no failure. Examples: "max_tokens" gives a reply_cut_short failure
// with "it reached the output token limit"; an unknown reason such as "foo" is quoted verbatim; a
// missing reason also fails.
std::optional<core::Failure> stop(const std::optional<std::string>& reason) {
  std::string why;
  if (!reason) {
    why = "no reason given";
  } else if (*reason == "end_turn" || *reason == "tool_use" || *reason == "stop_sequence") {
    return std::nullopt;
  } else if (*reason == "max_tokens") {
    why = "it reached the output token limit";
  } else if (*reason == "refusal") {
    why = "the model declined to continue";
  } else if (*reason == "content_filtered") {
    why = "its content filter stopped it";
  } else if (*reason == "guardrail_intervened") {
    why = "a guardrail stopped it";
  } else if (*reason == "model_context_window_exceeded") {
    return context_overflow("Bedrock cut the reply short: the conversation filled the model's context window");
  } else {
    why = *reason;
  }
  return model_failure(ErrorKind::reply_cut_short, "Bedrock cut the reply short: " + why);
}

// The name matches case-insensitively. Example: "ThrottlingException" gives server_busy;
// "validationException" with "Input is too long" gives a context overflow; anything else is
// server_error.
core::Failure failure(std::string_view name, std::string_view message) {
  std::string detail = "Bedrock reported an error mid-reply: " + clip(message) + " (" + std::string(name) + ")";
  if (iequals(name, "validationException") && too_long(message)) return context_overflow(std::move(detail));
  if (iequals(name, "throttlingException") || iequals(name, "serviceUnavailableException")) {
    return model_failure(ErrorKind::server_busy, std::move(detail));
  }
  return model_failure(ErrorKind::server_error, std::move(detail));
}

std::expected<Reply::Events, core::Failure> Reply::read(const Frame& frame) {
  const auto message_type = frame.header(":message-type");
  // Frames with no message type, unknown message types, and unrecognised event types yield no
  // events instead of failing.
  if (!message_type) return Events{};
  if (*message_type == "exception") {
    const std::string name(frame.header(":exception-type").value_or("exception"));
    // Non-throwing parse: a bad payload produces a discarded value, text_member then finds
    // nothing, and the message falls back to "no details given".
    const json payload = json::parse(frame.payload, nullptr, false);
    const std::string* message = text_member(payload, "message");
    if (!message) message = text_member(payload, "Message");
    return std::unexpected(failure(name, message ? *message : "no details given"));
  }
  if (*message_type == "error") {
    return std::unexpected(
        failure(frame.header(":error-code").value_or("error"), frame.header(":error-message").value_or("no details given")));
  }
  if (*message_type != "event") return Events{};

  const auto event_type = frame.header(":event-type");
  if (!event_type) return Events{};
  const std::string_view type = *event_type;
  if (type != "contentBlockStart" && type != "contentBlockDelta" && type != "contentBlockStop" &&
      type != "messageStop" && type != "metadata") {
    return Events{};
  }
  auto parsed = parse_json(frame.payload);
  if (!parsed) {
    return std::unexpected(
        stream_error("Bedrock sent a " + std::string(type) + " event that is not valid JSON (" + parsed.error() + ")"));
  }
  const json& payload = *parsed;

  if (type == "contentBlockStart") {
    // Only tool-use starts are recorded; text and reasoning blocks are created lazily by their
    // first delta.
    const json* start = payload.is_object() && payload.contains("start") ? &payload["start"] : nullptr;
    if (!start || !start->is_object() || !start->contains("toolUse") || !(*start)["toolUse"].is_object()) {
      return Events{};
    }
    const json& use = (*start)["toolUse"];
    const auto* id = text_member(use, "toolUseId");
    if (!id || id->empty()) return std::unexpected(missing("tool call", "toolUseId"));
    const auto* name = text_member(use, "name");
    if (!name || name->empty()) return std::unexpected(missing("tool call", "name"));
    auto index = block_index(payload, type);
    if (!index) return std::unexpected(index.error());
    // Replaces any block already stored at this index.
    blocks_[*index] = reply::ToolUse{*id, *name, {}};
    return Events{};
  }
  if (type == "contentBlockDelta") {
    auto index = block_index(payload, type);
    if (!index) return std::unexpected(index.error());
    // A missing delta is treated as an empty object and yields no events.
    static const json kNoFields = json::object();
    auto it = payload.find("delta");
    return delta(*index, it != payload.end() ? *it : kNoFields);
  }
  if (type == "contentBlockStop") {
    auto index = block_index(payload, type);
    if (!index) return std::unexpected(index.error());
    auto found = blocks_.find(*index);
    // A stop for an index never started, or for an already closed one, is ignored.
    if (found == blocks_.end()) return Events{};
    reply::Block block = std::move(found->second);
    blocks_.erase(found);
    if (auto* use = std::get_if<reply::ToolUse>(&block)) {
      // Empty or whitespace-only arguments are parsed as "{}" so calls to tools without parameters
      // succeed.
      const std::string_view input = only_white_space(use->input) ? std::string_view("{}") : use->input;
      auto args = parse_json(input);
      if (!args) {
        return std::unexpected(stream_error("Bedrock sent a " + use->name + " call whose arguments are not valid JSON (" +
                                            args.error() + ")"));
      }
      return Events{ModelEvent::ToolCall{use->id, use->name, std::move(*args)}};
    }
    if (auto* reasoning = std::get_if<reply::Reasoning>(&block)) {
      // When redacted content is present, it is the only thing kept; the signature and text are
      // dropped.
      json payload_out = reasoning->redacted.empty()
                             ? json{{"signature", reasoning->signature}, {"text", reasoning->text}, {"type", "bedrock_reasoning"}}
                             : json{{"redacted", reasoning->redacted}, {"type", "bedrock_reasoning"}};
      return Events{ModelEvent::Reasoning{std::move(payload_out)}};
    }
    return Events{};
  }
  if (type == "messageStop") {
    const auto* reason = text_member(payload, "stopReason");
    if (auto failed = stop(reason ? std::optional<std::string>(*reason) : std::nullopt)) {
      return std::unexpected(std::move(*failed));
    }
    // stopped_ gates the metadata branch below: usage and Done are emitted only after a
    // messageStop whose reason was accepted.
    stopped_ = true;
    return Events{};
  }
  // metadata
  if (!stopped_) return Events{};
  finished_ = true;
  static const json kNoUsage = json::object();
  const json& usage = payload.is_object() && payload.contains("usage") ? payload["usage"] : kNoUsage;
  const auto cache_read = count(usage, "cacheReadInputTokens");
  const auto cache_write = count(usage, "cacheWriteInputTokens");
  // Reported input includes cache reads and writes. Example: inputTokens 100, cacheRead 20,
  // cacheWrite 5 give 125 input tokens.
  return Events{ModelEvent::Usage{count(usage, "inputTokens") + cache_read + cache_write, count(usage, "outputTokens"),
                                  cache_read, cache_write},
                ModelEvent::Done{}};
}

// Only the first key found among text, toolUse and reasoningContent is handled, in that order.
std::expected<Reply::Events, core::Failure> Reply::delta(std::uint64_t index, const json& delta) {
  if (!delta.is_object()) return Events{};
  if (auto text = delta.find("text"); text != delta.end()) {
    if (!text->is_string()) return std::unexpected(missing("text delta", "text"));
    // try_emplace leaves an existing block at this index as it is; text is emitted, not stored.
    blocks_.try_emplace(index, reply::Text{});
    return Events{ModelEvent::TextDelta{text->get<std::string>()}};
  }
  if (auto use = delta.find("toolUse"); use != delta.end()) {
    auto found = blocks_.find(index);
    auto* call = found == blocks_.end() ? nullptr : std::get_if<reply::ToolUse>(&found->second);
    if (!call) return std::unexpected(stream_error("Bedrock sent tool call arguments for a call it never started"));
    const auto* input = text_member(*use, "input");
    if (!input) return std::unexpected(missing("tool call delta", "input"));
    call->input += *input;
    return Events{};
  }
  if (auto content = delta.find("reasoningContent"); content != delta.end()) {
    // Creates a Reasoning block when the index is new; an index already holding text or a tool
    // call is rejected below.
    auto [found, made] = blocks_.try_emplace(index, reply::Reasoning{});
    auto* reasoning = std::get_if<reply::Reasoning>(&found->second);
    if (!reasoning) return std::unexpected(stream_error("Bedrock sent reasoning inside a block that is not reasoning"));
    if (const auto* text = text_member(*content, "text")) {
      reasoning->text += *text;
      return Events{ModelEvent::ThinkingDelta{*text}};
    }
    if (const auto* signature = text_member(*content, "signature")) {
      reasoning->signature += *signature;
      return Events{};
    }
    if (const auto* redacted = text_member(*content, "redactedContent")) {
      reasoning->redacted += *redacted;
      // An empty thinking delta signals reasoning progress without exposing the redacted content.
      return Events{ModelEvent::ThinkingDelta{""}};
    }
    return Events{};
  }
  return Events{};
}

ReplyEvents::ReplyEvents(router_client::HttpReply body, std::optional<std::string> request_id,
                         const Transport& transport)
    : body_(std::move(body)),
      request_id_(std::move(request_id)),
      reply_timeout_(transport.reply_timeout),
      drain_limit_(transport.drain_limit) {}

// Setting ended_ and dropping the body makes every later next call return nothing after this
// failure.
std::optional<std::expected<core::ModelEvent, core::Failure>> ReplyEvents::fail(core::Failure error) {
  ended_ = true;
  body_.reset();
  return std::unexpected(with_request_id(std::move(error), request_id_));
}

// Order: queued events first, then nothing once ended, then draining after a finished reply, then
// decoding until an event, an error or the end.
std::optional<std::expected<core::ModelEvent, core::Failure>> ReplyEvents::next(std::stop_token stop) {
  if (!ready_.empty()) {
    auto event = std::move(ready_.front());
    ready_.pop_front();
    return event;
  }
  if (ended_) return std::nullopt;
  if (reply_.finished()) {
    // Complete: bytes still buffered are never decoded; the rest of the body is thrown away.
    ended_ = true;
    body_->drain(drain_limit_);
    body_.reset();
    return std::nullopt;
  }
  while (true) {
    auto frame = decoder_.next_frame();
    if (!frame) return fail(stream_error(frame.error().message));
    if (*frame) {
      auto events = reply_.read(**frame);
      if (!events) return fail(std::move(events.error()));
      // A frame without events leads to decoding the buffered bytes again before any more of the
      // body is read.
      if (events->empty()) continue;
      // The first event is returned now and the rest are queued in ready_ in their original order.
      for (std::size_t i = 1; i < events->size(); ++i) ready_.push_back(std::move((*events)[i]));
      return std::move(events->front());
    }
    auto chunk = body_->next_chunk(stop);
    if (!chunk) {
      // Cancellation ends the stream quietly, with no failure.
      if (chunk.error().kind == router_client::HttpErrorKind::Cancelled) {
        ended_ = true;
        body_.reset();
        return std::nullopt;
      }
      return fail(read_error(chunk.error(), reply_timeout_));
    }
    // An empty chunk means the body ended; since the reply had not finished, it was cut short.
    if (!*chunk) {
      return fail(model_failure(ErrorKind::interrupted, "the connection to Bedrock closed before the reply was complete"));
    }
    decoder_.push(**chunk);
  }
}

RetryingReply::RetryingReply(std::unique_ptr<ReplyEvents> first, Transport transport,
                             router_client::RouterClient router, std::string path, std::string body)
    : current_(std::move(first)),
      transport_(std::move(transport)),
      router_(std::move(router)),
      path_(std::move(path)),
      body_(std::move(body)),
      first_request_id_(current_->request_id()) {}

// committed_ is set by the first event that is neither a thinking delta nor Reasoning, resent_
// allows one resend only, and held_ keeps Reasoning events until commit.
std::optional<std::expected<core::ModelEvent, core::Failure>> RetryingReply::next(std::stop_token stop) {
  auto take = [this]() -> std::optional<std::expected<core::ModelEvent, core::Failure>> {
    auto item = std::move(out_.front());
    out_.pop_front();
    return item;
  };
  if (!out_.empty()) return take();
  if (ended_) return std::nullopt;
  while (true) {
    auto item = current_->next(stop);
    if (!item) {
      held_.clear();  // a reply that ended without an answer: its reasoning goes nowhere
      ended_ = true;
      return std::nullopt;
    }
    if (item->has_value()) {
      core::ModelEvent& event = **item;
      // Thinking deltas pass straight through, even before commit, so the caller may have seen
      // thinking from an attempt that is later resent.
      if (event.get_if<ModelEvent::ThinkingDelta>()) return item;
      if (committed_) return item;
      if (event.get_if<ModelEvent::Reasoning>()) {
        held_.push_back(std::move(event));
        continue;
      }
      // The first committing event releases the held reasoning ahead of itself, in arrival order.
      committed_ = true;
      for (auto& held : held_) out_.push_back(std::move(held));
      held_.clear();
      out_.push_back(std::move(event));
      return take();
    }
    core::Failure error = std::move(item->error());
    const auto* broke_off = error.find<core::ModelFailure>();
    // A resend needs all of these: nothing committed, no earlier resend, an interrupted failure,
    // and no stop requested by the caller.
    if (!committed_ && !resent_ && broke_off && broke_off->kind == ErrorKind::interrupted && !stop.stop_requested()) {
      resent_ = true;
      // Reasoning from the broken reply is discarded so it is not mixed with the new reply's own.
      held_.clear();
      // A sleep cut short by the stop token ends the stream without a failure.
      if (!transport_.sleep(transport_.base_delay, stop)) {
        ended_ = true;
        return std::nullopt;
      }
      // attempt applies its own retry rules to this resend as well.
      auto again = attempt(transport_, router_, path_, body_, stop);
      if (again) {
        auto id = router_client::request_id(again->headers());
        std::fprintf(stderr, "bedrock: the reply to router request %s broke off before any text; sent it again as router request %s\n",
                     id_or_none(first_request_id_).c_str(), id_or_none(id).c_str());
        current_ = std::make_unique<ReplyEvents>(std::move(*again), std::move(id), transport_);
        continue;
      }
      const auto* failed = again.error().find<core::ModelFailure>();
      std::fprintf(stderr,
                   "bedrock: the reply to router request %s broke off before any text; sending it again failed (router request %s)\n",
                   id_or_none(first_request_id_).c_str(), id_or_none(failed ? failed->request_id : std::nullopt).c_str());
      ended_ = true;
      return std::unexpected(std::move(again.error()));
    }
    // Any other failure delivers the held reasoning first, then the error, then ends the stream.
    for (auto& held : held_) out_.push_back(std::move(held));
    held_.clear();
    out_.push_back(std::unexpected(std::move(error)));
    ended_ = true;
    return take();
  }
}

}  // namespace bramble::bedrock
