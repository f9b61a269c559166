#pragma once
// Session events: the 30 kinds of `Event`, their stored JSON text (what the store keeps in the
// "body" column) and `EventRecord`. The writer is byte-exact: every text begins
// {"type":"<tag>", (or is exactly {"type":"session_ended"}), and the store selects bodies by
// that prefix. The reader accepts the object form with members in any order and the array
// form, and refuses repeated members, missing required ones and nesting deeper than 127.
#include "bramble/core/failure.hpp"
#include "bramble/core/time.hpp"
#include "bramble/core/uuid.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace bramble::core {

struct ToolSpec;  // model.hpp

// ---------------------------------------------------------------------------------------------
// Small types carried by events.

// The kind of an `error` event. Unknown names read as `unknown`.
enum class ErrorKind : std::uint8_t {
  provider,
  network,
  server_busy,
  server_error,
  model_unavailable,
  too_many_replies,
  interrupted,
  reply_cut_short,
  account,
  context_overflow,
  pre_model_policy,
  images,
  turn_setup,
  unknown,
};
std::string_view error_kind_name(ErrorKind kind);
// Never fails: any name this version does not know (other letter case included) is `unknown`.
ErrorKind error_kind_from_name(std::string_view name);

enum class TurnEndReason : std::uint8_t {
  complete,
  awaiting_approval,
  awaiting_user,
  limit,
  cancelled,
  error,
  account_blocked,
};
std::string_view turn_end_reason_name(TurnEndReason reason);
// Accepts the lower-case names and the capitalised spellings ("Limit"); none otherwise.
std::optional<TurnEndReason> turn_end_reason_from_name(std::string_view name);

enum class HookPoint : std::uint8_t { session_turn_start, pre_model_call, pre_tool_call };
std::string_view hook_point_name(HookPoint point);
std::optional<HookPoint> hook_point_from_name(std::string_view name);

// A file in the project, as attached to a message or named on an approval card.
struct FileRef {
  std::string path;
  std::optional<std::string> sha256;
  bool operator==(const FileRef&) const = default;
};

// One source of a tool result. Written {"path","sha256","pages"}, absent ones as null.
struct Provenance {
  std::string path;
  std::optional<std::string> sha256;
  std::optional<std::vector<std::uint32_t>> pages;
  bool operator==(const Provenance&) const = default;
};

// What one policy hook decides at one point. JSON: {"type":"allow"},
// {"type":"deny","value":"why"}, {"type":"require_approval","value":"why"},
// {"type":"rewrite","value":<any JSON>}.
struct HookDecision {
  enum class Type : std::uint8_t { allow, deny, require_approval, rewrite };
  Type type = Type::allow;
  std::string reason;    // deny and require_approval
  nlohmann::json value;  // rewrite: the replacement (arguments or request content)

  static HookDecision allow();
  static HookDecision deny(std::string reason);
  static HookDecision require_approval(std::string reason);
  static HookDecision rewrite(nlohmann::json value);

  // The form kept in the log, given the value as it stood before this hook: none for allow,
  // a copy for deny and require_approval, and for rewrite a rewrite whose value is the change
  // summary of `before` against the new value (rewrite_record.hpp). Never fails.
  std::optional<HookDecision> to_record(const nlohmann::json& before) const;

  bool operator==(const HookDecision&) const = default;
};
std::string_view hook_decision_type_name(HookDecision::Type type);

// A question card or a card's answers as they stand inside an event: the JSON value of the
// card model's stored form, members in the card model's own order (ordered_json keeps it).
// The card model converts these to and from its own types; the event codec only checks that
// the value is an object without repeated members, and writes it back compactly as it is.
struct CardPayload {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  bool operator==(const CardPayload&) const = default;
};
struct AnswersPayload {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  bool operator==(const AnswersPayload&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The catalogue.

// The kinds in declared order; the value is also the index of the kind in `Event::Kind`.
enum class EventTag : std::uint8_t {
  session_started,
  user_message,
  session_renamed,
  scheduled_run_started,
  task_run_started,
  skill_invoked,
  assistant_text,
  assistant_thinking,
  assistant_reasoning,
  model_request_prepared,
  tool_call,
  tool_result,
  hook_decision,
  approval_requested,
  approval_resolved,
  execution_started,
  question_asked,
  question_answered,
  task_list_updated,
  file_staged,
  file_written,
  file_renamed,
  file_trashed,
  memory_updated,
  outside_content_loaded,
  usage,
  compaction,
  error,
  turn_ended,
  session_ended,
};
inline constexpr std::size_t kEventKindCount = 30;

std::string_view tag_name(EventTag tag);   // "session_started"
std::string_view kind_name(EventTag tag);  // "SessionStarted"
std::optional<EventTag> tag_from_name(std::string_view name);  // exact, case-sensitive
// All 30 tags in declared order.
std::span<const std::string_view> all_tag_names();

// Appended with the database's full synchronous write in force.
constexpr bool is_durable(EventTag tag) {
  return tag == EventTag::tool_result || tag == EventTag::approval_resolved ||
         tag == EventTag::execution_started;
}
// A stored record of this kind that cannot be decoded makes the whole chat's read fail.
constexpr bool must_decode(EventTag tag) {
  switch (tag) {
    case EventTag::user_message:
    case EventTag::skill_invoked:
    case EventTag::tool_call:
    case EventTag::tool_result:
    case EventTag::approval_requested:
    case EventTag::approval_resolved:
    case EventTag::execution_started:
    case EventTag::outside_content_loaded:
      return true;
    default:
      return false;
  }
}

// One session event. Each kind is a struct nested in `Event` whose members are the kind's
// members in declared order; `kind` holds one of them.
struct Event {
  struct SessionStarted {
    Uuid project;
    std::string user;
    std::string app_version;
    std::string model;
    std::optional<std::string> region;
    bool operator==(const SessionStarted&) const = default;
  };
  struct UserMessage {
    std::string text;
    std::vector<FileRef> attachments;
    bool operator==(const UserMessage&) const = default;
  };
  struct SessionRenamed {
    std::string title;
    bool operator==(const SessionRenamed&) const = default;
  };
  struct ScheduledRunStarted {
    std::string task_id;
    std::string run_id;
    std::string task_name;
    UtcTime scheduled_for{};
    std::optional<UtcTime> since;
    bool operator==(const ScheduledRunStarted&) const = default;
  };
  struct TaskRunStarted {
    std::string task_id;
    std::string run_id;
    std::string task_name;
    bool operator==(const TaskRunStarted&) const = default;
  };
  struct SkillInvoked {
    std::string name;
    std::string args;
    std::string body;
    bool trusted = false;
    bool found = false;
    bool operator==(const SkillInvoked&) const = default;
  };
  struct AssistantText {
    std::string text;
    bool operator==(const AssistantText&) const = default;
  };
  struct AssistantThinking {
    bool redacted = true;
    std::optional<std::string> text;
    bool operator==(const AssistantThinking&) const = default;
  };
  struct AssistantReasoning {
    nlohmann::json payload;
    bool operator==(const AssistantReasoning&) const = default;
  };
  struct ModelRequestPrepared {
    std::string system_sha256;
    std::string tools_sha256;
    bool operator==(const ModelRequestPrepared&) const = default;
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
    std::vector<Provenance> provenance;
    bool operator==(const ToolResult&) const = default;
  };
  struct HookDecision {
    HookPoint point = HookPoint::pre_tool_call;
    std::optional<std::string> tool_id;
    core::HookDecision decision;
    std::optional<std::string> reason;
    bool operator==(const HookDecision&) const = default;
  };
  struct ApprovalRequested {
    std::string id;
    std::string kind;
    std::string summary;
    std::optional<FileRef> preview;
    std::string justification;
    std::vector<std::string> reasons;
    std::optional<nlohmann::json> resolved;
    std::optional<nlohmann::json> args;
    bool tainted = false;
    bool operator==(const ApprovalRequested&) const = default;
  };
  struct ApprovalResolved {
    std::string id;
    bool approved = false;
    std::string by;
    std::optional<std::string> note;
    std::optional<nlohmann::json> choice;
    bool operator==(const ApprovalResolved&) const = default;
  };
  struct ExecutionStarted {
    std::string id;
    bool operator==(const ExecutionStarted&) const = default;
  };
  struct QuestionAsked {
    std::string id;
    std::optional<CardPayload> card;
    bool tainted = false;
    bool operator==(const QuestionAsked&) const = default;
  };
  struct QuestionAnswered {
    std::string id;
    std::optional<AnswersPayload> reply;
    bool operator==(const QuestionAnswered&) const = default;
  };
  struct TaskListUpdated {
    nlohmann::json tasks;
    bool operator==(const TaskListUpdated&) const = default;
  };
  struct FileStaged {
    std::string path;
    std::optional<std::int64_t> mtime;
    std::string sha256;
    bool operator==(const FileStaged&) const = default;
  };
  struct FileWritten {
    std::string path;
    std::string sha256;
    std::uint64_t bytes = 0;
    std::optional<FileRef> replaced;
    bool operator==(const FileWritten&) const = default;
  };
  struct FileRenamed {
    std::string from;
    std::string to;
    bool operator==(const FileRenamed&) const = default;
  };
  struct FileTrashed {
    std::string path;
    std::string trash_path;
    bool operator==(const FileTrashed&) const = default;
  };
  struct MemoryUpdated {
    std::string path;
    std::string diff;
    bool approved = false;
    bool operator==(const MemoryUpdated&) const = default;
  };
  struct OutsideContentLoaded {
    std::string source;
    bool operator==(const OutsideContentLoaded&) const = default;
  };
  struct Usage {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    std::uint64_t latency_ms = 0;
    std::uint64_t total_ms = 0;
    bool operator==(const Usage&) const = default;
  };
  struct Compaction {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::string summary;
    bool operator==(const Compaction&) const = default;
  };
  struct Error {
    ErrorKind kind = ErrorKind::unknown;
    std::string message;
    bool recoverable = true;
    std::optional<std::string> request_id;
    bool operator==(const Error&) const = default;
  };
  struct TurnEnded {
    TurnEndReason reason = TurnEndReason::complete;
    bool operator==(const TurnEnded&) const = default;
  };
  struct SessionEnded {
    bool operator==(const SessionEnded&) const = default;
  };

  // Alternatives in declared order: index == EventTag.
  using Kind = std::variant<SessionStarted, UserMessage, SessionRenamed, ScheduledRunStarted,
                            TaskRunStarted, SkillInvoked, AssistantText, AssistantThinking,
                            AssistantReasoning, ModelRequestPrepared, ToolCall, ToolResult,
                            HookDecision, ApprovalRequested, ApprovalResolved, ExecutionStarted,
                            QuestionAsked, QuestionAnswered, TaskListUpdated, FileStaged,
                            FileWritten, FileRenamed, FileTrashed, MemoryUpdated,
                            OutsideContentLoaded, Usage, Compaction, Error, TurnEnded,
                            SessionEnded>;

  Kind kind{SessionEnded{}};

  Event() = default;
  template <class K>
    requires(!std::is_same_v<std::remove_cvref_t<K>, Event> && std::is_constructible_v<Kind, K &&>)
  Event(K&& k) : kind(std::forward<K>(k)) {}  // NOLINT: implicit from any kind

  EventTag tag() const { return static_cast<EventTag>(kind.index()); }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&kind);
  }
  template <class K>
  K* get_if() {
    return std::get_if<K>(&kind);
  }

  // The model_request_prepared event of a request about to be sent: SHA-256 of the system
  // text's bytes as given, and SHA-256 of the tool list's compact JSON text
  // ("[" specs joined by "," "]", each {"name","description","input_schema"}, schemas with
  // sorted members). The writer cannot fail, so neither can this.
  static Event model_request_prepared(std::string_view system, std::span<const ToolSpec> tools);

  bool operator==(const Event&) const = default;
};
static_assert(std::variant_size_v<Event::Kind> == kEventKindCount);

// An event as read back from the store, with the columns beside its body.
struct EventRecord {
  Uuid session_id;
  std::int64_t seq = 0;
  UtcTime ts{};
  std::uint32_t schema_version = 1;
  std::optional<std::int64_t> parent_seq;
  Event event;
  bool operator==(const EventRecord&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Writing and reading.

// Why a text did not read. `code` is one of: "syntax" (empty, truncated or not JSON),
// "wrong_type" (top level neither object nor array), "missing_tag", "duplicate_tag",
// "unknown_tag" (the message lists the 30 tags), "duplicate_member", "missing_member",
// "invalid_type", "invalid_value", "invalid_length", "too_deep", "trailing_characters".
struct DecodeError {
  std::string code;
  std::string message;
  std::optional<EventTag> tag;  // the kind, once its tag was read
  std::string member;           // the offending member, when there is one
};

// The event's JSON text, compact and byte-exact. Never fails.
std::string write_event(const Event& event);
void append_event(std::string& out, const Event& event);

// Reads an event's JSON text (object or array form). Pure; keeps no state between calls.
std::expected<Event, DecodeError> read_event(std::string_view text);

// The JSON texts of the small types, as events write them.
std::string write_file_ref(const FileRef& ref);
std::string write_provenance(const Provenance& provenance);
std::string write_hook_decision(const HookDecision& decision);

// Readers of the small types from a JSON text (repeated members refused) or a JSON value
// (as the front end's arguments arrive): the same rules as inside events.
std::expected<FileRef, DecodeError> read_file_ref(std::string_view text);
std::expected<FileRef, DecodeError> file_ref_from_json(const nlohmann::json& value);
// A list of FileRef; a null value reads as an empty list (the `attachments` argument).
std::expected<std::vector<FileRef>, DecodeError> file_refs_from_json(const nlohmann::json& value);
std::expected<Provenance, DecodeError> read_provenance(std::string_view text);
std::expected<HookDecision, DecodeError> read_hook_decision(std::string_view text);
std::expected<HookDecision, DecodeError> hook_decision_from_json(const nlohmann::json& value);

// Reads a free JSON value from text with the event reader's rules (127 levels at most; a
// repeated key keeps its last value).
std::expected<nlohmann::json, DecodeError> read_json_value(std::string_view text);

}  // namespace bramble::core
