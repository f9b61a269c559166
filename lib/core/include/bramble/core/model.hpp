#pragma once
// The records exchanged between the agent loop and a model provider: the request (system
// text, messages of parts, tool specs, output limit), the items of a streamed reply, and the
// two errors through which a provider or the router says why a call failed. Also the two small
// records the front end receives (`SessionMeta`, `SandboxCaps`).
#include "bramble/core/event.hpp"
#include "bramble/core/json_text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace bramble::core {

// What the model is told about one tool. Its compact text is {"name":…,"description":…,
// "input_schema":…} in that order, the schema with sorted members.
struct ToolSpec {
  std::string name;
  std::string description;
  nlohmann::json input_schema = nlohmann::json::object();
  bool operator==(const ToolSpec&) const = default;
};

struct ImageData {
  std::string media_type;
  std::string base64;
  bool operator==(const ImageData&) const = default;
};

// One part of a message. JSON: an object whose "type" is the tag ("text", "reasoning",
// "tool_call", "tool_result", "image") and whose other members are the kind's fields.
struct MessagePart {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Reasoning {
    nlohmann::json payload;
    bool operator==(const Reasoning&) const = default;
  };
  struct ToolCall {
    std::string id;
    std::string name;
    nlohmann::json args;
    bool operator==(const ToolCall&) const = default;
  };
  struct ToolResult {
    std::string id;
    bool ok = false;
    nlohmann::json content;
    bool operator==(const ToolResult&) const = default;
  };
  struct Image {
    std::string path;
    std::optional<std::string> sha256;
    std::optional<ImageData> data;
    bool operator==(const Image&) const = default;
  };
  using Kind = std::variant<Text, Reasoning, ToolCall, ToolResult, Image>;
  Kind kind{Text{}};

  MessagePart() = default;
  template <class K>
    requires(!std::is_same_v<std::remove_cvref_t<K>, MessagePart> && std::is_constructible_v<Kind, K &&>)
  MessagePart(K&& k) : kind(std::forward<K>(k)) {}  // NOLINT: implicit from any kind

  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&kind);
  }
  template <class K>
  K* get_if() {
    return std::get_if<K>(&kind);
  }
  bool operator==(const MessagePart&) const = default;
};

struct Message {
  std::string role;  // "user", "assistant" or "tool"; any text reads
  std::vector<MessagePart> parts;
  bool operator==(const Message&) const = default;
};

// One model call.
struct ModelRequest {
  std::string system;
  std::vector<Message> messages;
  std::vector<ToolSpec> tools;
  std::uint32_t max_output_tokens = 0;
  bool operator==(const ModelRequest&) const = default;
};

// Conversions to the free JSON value (members end up sorted by key) and back. Readers accept
// an object (fields by key, others ignored) or an array (fields by position, exactly as many);
// errors name the missing or repeated field, the expectation ("struct ModelRequest with 4
// elements") or the unknown variant.
nlohmann::json to_json(const ModelRequest& request);
nlohmann::json to_json(const Message& message);
nlohmann::json to_json(const MessagePart& part);
nlohmann::json to_json(const ImageData& image);
nlohmann::json to_json(const ToolSpec& spec);
std::expected<ModelRequest, DecodeError> model_request_from_json(const nlohmann::json& value);
std::expected<Message, DecodeError> message_from_json(const nlohmann::json& value);
std::expected<MessagePart, DecodeError> message_part_from_json(const nlohmann::json& value);
std::expected<ImageData, DecodeError> image_data_from_json(const nlohmann::json& value);
std::expected<ToolSpec, DecodeError> tool_spec_from_json(const nlohmann::json& value);

// The compact text of specs: one spec, or a list as "[" specs joined by "," "]" ("[]" when
// empty). Written into any sink: memory, a digest, a TokenCounter.
void write_tool_spec(ByteSink& sink, const ToolSpec& spec);
void write_tool_specs(ByteSink& sink, std::span<const ToolSpec> specs);
std::string tool_spec_json(const ToolSpec& spec);
std::string tool_specs_json(std::span<const ToolSpec> specs);

// One item of a streamed reply, in the order the provider produces them.
struct ModelEvent {
  struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
  };
  // A piece of thinking; empty when the provider redacted it.
  struct ThinkingDelta {
    std::string text;
    bool operator==(const ThinkingDelta&) const = default;
  };
  // A closed reasoning block, handed back to the model on later calls.
  struct Reasoning {
    nlohmann::json payload;
    bool operator==(const Reasoning&) const = default;
  };
  struct ToolCall {
    std::string id;
    std::string name;
    nlohmann::json args;
    bool operator==(const ToolCall&) const = default;
  };
  // `input` includes the cached input.
  struct Usage {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    bool operator==(const Usage&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  using Kind = std::variant<TextDelta, ThinkingDelta, Reasoning, ToolCall, Usage, Done>;
  Kind kind{Done{}};

  ModelEvent() = default;
  template <class K>
    requires(!std::is_same_v<std::remove_cvref_t<K>, ModelEvent> && std::is_constructible_v<Kind, K &&>)
  ModelEvent(K&& k) : kind(std::forward<K>(k)) {}  // NOLINT: implicit from any kind

  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&kind);
  }
  bool operator==(const ModelEvent&) const = default;
};

// A model call's error, carried as the detail of a Failure in the chain (Failure::find).
// Shown as its `detail`.
struct ModelFailure {
  ErrorKind kind = ErrorKind::provider;
  std::optional<std::string> request_id;
  std::string detail;
  const std::string& display() const { return detail; }
  // A Failure with code "model_failure", message `detail` and this record as its detail.
  Failure to_failure() const;
  bool operator==(const ModelFailure&) const = default;
};

// The account cannot run work. Shown as its `message` alone.
struct AccountBlocked {
  std::string code;
  std::string message;
  std::optional<std::string> request_id;
  const std::string& display() const { return message; }
  // A Failure with code "account_blocked", message `message` and this record as its detail.
  Failure to_failure() const;
  bool operator==(const AccountBlocked&) const = default;
};

// The signal, inside an error chain, that a request is too large for the model's window.
struct ContextOverflow {
  std::optional<std::uint64_t> limit;  // the window the provider named, when it named one
  std::optional<std::string> request_id;
  std::string detail;
  Failure to_failure() const;  // code "context_overflow"
  bool operator==(const ContextOverflow&) const = default;
};

// One chat of the chat list. Written compactly with exactly these members in this order.
struct SessionMeta {
  Uuid id;
  Uuid project_id;
  std::string title;
  std::string started_at;   // RFC 3339 text as stored
  std::int64_t last_seq = 0;
  std::string last_active;  // RFC 3339 text as stored
  bool operator==(const SessionMeta&) const = default;
};
std::string write_session_meta(const SessionMeta& meta);
void append_session_meta(std::string& out, const SessionMeta& meta);
// A JSON array of rows ("[]" for none).
std::string write_session_metas(std::span<const SessionMeta> metas);

// What confines the program. Written compactly with exactly these members in this order.
struct SandboxCaps {
  bool filesystem_read = false;
  bool filesystem_write = false;
  bool network_allowlist = false;
  bool subprocess_isolation = false;
  std::string detail;
  bool operator==(const SandboxCaps&) const = default;
};
std::string write_sandbox_caps(const SandboxCaps& caps);

// The provider's statement of where a call's data stays: none, or a statement.
struct Residency {
  std::optional<std::string> statement;
  bool operator==(const Residency&) const = default;
};

struct ProviderInfo {
  std::string name;
  std::string model;
  std::optional<std::string> region;
  Residency residency;
  bool operator==(const ProviderInfo&) const = default;
};

}  // namespace bramble::core
