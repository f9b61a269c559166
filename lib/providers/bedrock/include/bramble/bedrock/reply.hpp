#pragma once
// Turns the body of a ConverseStream reply into model events: frames are decoded as chunks
// arrive, each frame is read for its events, the reply is complete at the "metadata" event
// after an accepted stop, and Bedrock's exceptions and unwanted stop reasons become failures.
#include "bramble/bedrock/event_stream.hpp"
#include "bramble/bedrock/transport.hpp"
#include "bramble/core/failure.hpp"
#include "bramble/core/interfaces.hpp"
#include "bramble/core/model.hpp"
#include "bramble/router_client/http.hpp"
#include "bramble/router_client/router_client.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace bramble::bedrock {

namespace reply {
struct Text {};
struct ToolUse {
  std::string id;
  std::string name;
  std::string input;  // the arguments' text gathered so far
};
struct Reasoning {
  std::string text;
  std::string signature;
  std::string redacted;
};
using Block = std::variant<Text, ToolUse, Reasoning>;
}  // namespace reply

// The state of one reply.
class Reply {
 public:
  using Events = std::vector<core::ModelEvent>;

  std::expected<Events, core::Failure> read(const Frame& frame);
  std::expected<Events, core::Failure> delta(std::uint64_t index, const nlohmann::json& delta);

  bool stopped() const { return stopped_; }
  bool finished() const { return finished_; }

 private:
  std::unordered_map<std::uint64_t, reply::Block> blocks_;
  bool stopped_ = false;
  bool finished_ = false;
};

// Nothing when the stop reason ends a reply normally, else the failure.
std::optional<core::Failure> stop(const std::optional<std::string>& reason);
// The failure for an exception or error frame.
core::Failure failure(std::string_view name, std::string_view message);
// "Bedrock sent a <what> without its <field>".
core::Failure missing(std::string_view what, std::string_view field);
// A plain error of the stream, carrying only its text.
core::Failure stream_error(std::string text);

// The events of one reply body. Every error passes through with_request_id with the reply's
// request id; after an error, or once the reply is complete and its rest drained, it ends.
class ReplyEvents final : public core::ModelReply {
 public:
  ReplyEvents(router_client::HttpReply body, std::optional<std::string> request_id, const Transport& transport);

  std::optional<std::expected<core::ModelEvent, core::Failure>> next(std::stop_token stop) override;

  const std::optional<std::string>& request_id() const { return request_id_; }

 private:
  std::optional<std::expected<core::ModelEvent, core::Failure>> fail(core::Failure error);

  std::optional<router_client::HttpReply> body_;
  std::optional<std::string> request_id_;
  std::chrono::seconds reply_timeout_;
  std::chrono::nanoseconds drain_limit_;
  Decoder decoder_;
  Reply reply_;
  std::deque<core::ModelEvent> ready_;
  bool ended_ = false;
};

// Wraps a reply's events: completed reasoning is held until the answer starts, and a reply that
// breaks off before that is sent once more.
class RetryingReply final : public core::ModelReply {
 public:
  RetryingReply(std::unique_ptr<ReplyEvents> first, Transport transport, router_client::RouterClient router,
                std::string path, std::string body);

  std::optional<std::expected<core::ModelEvent, core::Failure>> next(std::stop_token stop) override;

 private:
  std::unique_ptr<ReplyEvents> current_;
  Transport transport_;
  router_client::RouterClient router_;
  std::string path_;
  std::string body_;
  std::optional<std::string> first_request_id_;
  std::deque<core::ModelEvent> held_;
  std::deque<std::expected<core::ModelEvent, core::Failure>> out_;
  bool committed_ = false;
  bool resent_ = false;
  bool ended_ = false;
};

}  // namespace bramble::bedrock
