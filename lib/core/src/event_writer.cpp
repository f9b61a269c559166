// The byte-exact writer of events: "type" and the tag first, then the members in declared
// order, class B members as null when absent, class C members left out when empty.
#include "bramble/core/event.hpp"
#include "bramble/core/json_text.hpp"
#include "bramble/core/model.hpp"
#include "bramble/core/rewrite_record.hpp"
#include "bramble/core/sha256.hpp"

#include <charconv>

namespace bramble::core {
namespace {

// Appends members to an object that the caller has already opened and given a first member. Every
// write starts with a comma, so the object must already hold its "type" member. It holds a
// reference, so the string must outlive the Writer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Writes `,"name":` and nothing else. The caller must then write exactly one JSON value, either
  // through out() or through one of the helpers below.
  void key(std::string_view name) {
    out_.push_back(',');
    append_json_string(out_, name);
    out_.push_back(':');
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out_, value);
  }
  // The key is written even when the value is absent, as null, so such a member is never left out.
  void opt_text(std::string_view name, const std::optional<std::string>& value) {
    key(name);
    if (value) append_json_string(out_, *value);
    else out_ += "null";
  }
  void flag(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  template <class Int>
  void integer(std::string_view name, Int value) {
    key(name);
    append_integer(value);
  }
  void value(std::string_view name, const nlohmann::json& v) {
    key(name);
    append_json_value(out_, v);
  }
  // Raw access for values with no helper: nested objects, arrays and bare integers. The caller
  // must first have written the key.
  std::string& out() { return out_; }

  // std::to_chars writes decimal digits with no locale. For example, -42 appends the three
  // characters -42. A 64-bit value needs at most 20 characters, so 32 bytes are enough.
  template <class Int>
  void append_integer(Int value) {
    char digits[32];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, end);
  }

 private:
  std::string& out_;
};

// Writes path first and sha256 second. A missing hash is written as null, for example
// {"path":"a.png","sha256":null}.
void append_file_ref(std::string& out, const FileRef& ref) {
  out += "{\"path\":";
  append_json_string(out, ref.path);
  out += ",\"sha256\":";
  if (ref.sha256) append_json_string(out, *ref.sha256);
  else out += "null";
  out.push_back('}');
}

void append_provenance(std::string& out, const Provenance& p) {
  out += "{\"path\":";
  append_json_string(out, p.path);
  out += ",\"sha256\":";
  if (p.sha256) append_json_string(out, *p.sha256);
  else out += "null";
  out += ",\"pages\":";
  // Absent pages are written as null, while an empty list is written as [], so the two cases stay
  // distinct.
  if (p.pages) {
    out.push_back('[');
    for (std::size_t i = 0; i < p.pages->size(); ++i) {
      if (i) out.push_back(',');
      out += std::to_string((*p.pages)[i]);
    }
    out.push_back(']');
  } else {
    out += "null";
  }
  out.push_back('}');
}

// The members after "type" depend on the kind. Allow writes nothing more. Deny and
// require_approval put the reason under "value" as a string. Rewrite puts the JSON value there. A
// deny with reason "x" gives {"type":<name>,"value":"x"}.
void append_hook_decision(std::string& out, const HookDecision& d) {
  out += "{\"type\":";
  append_json_string(out, hook_decision_type_name(d.type));
  switch (d.type) {
    case HookDecision::Type::allow: break;
    case HookDecision::Type::deny:
    case HookDecision::Type::require_approval:
      out += ",\"value\":";
      append_json_string(out, d.reason);
      break;
    case HookDecision::Type::rewrite:
      out += ",\"value\":";
      append_json_value(out, d.value);
      break;
  }
  out.push_back('}');
}

// Visited over the event's kind variant with one overload per alternative. Each overload writes
// that kind's members in a fixed order, right after "type". The output must match byte for byte,
// so a change in order or in how absence is shown changes the stored text.
struct KindWriter {
  Writer& w;

  void operator()(const Event::SessionStarted& k) {
    w.text("project", k.project.to_string());
    w.text("user", k.user);
    w.text("app_version", k.app_version);
    w.text("model", k.model);
    w.opt_text("region", k.region);
  }
  void operator()(const Event::UserMessage& k) {
    w.text("text", k.text);
    // Attachments are always written, so no attachments gives "attachments":[].
    w.key("attachments");
    w.out().push_back('[');
    for (std::size_t i = 0; i < k.attachments.size(); ++i) {
      if (i) w.out().push_back(',');
      append_file_ref(w.out(), k.attachments[i]);
    }
    w.out().push_back(']');
  }
  void operator()(const Event::SessionRenamed& k) { w.text("title", k.title); }
  void operator()(const Event::ScheduledRunStarted& k) {
    w.text("task_id", k.task_id);
    w.text("run_id", k.run_id);
    w.text("task_name", k.task_name);
    w.text("scheduled_for", format_utc_z(k.scheduled_for));
    // The timestamp is formatted only when it is present. Otherwise opt_text writes null.
    w.opt_text("since", k.since ? std::optional<std::string>(format_utc_z(*k.since)) : std::nullopt);
  }
  void operator()(const Event::TaskRunStarted& k) {
    w.text("task_id", k.task_id);
    w.text("run_id", k.run_id);
    w.text("task_name", k.task_name);
  }
  void operator()(const Event::SkillInvoked& k) {
    w.text("name", k.name);
    w.text("args", k.args);
    w.text("body", k.body);
    w.flag("trusted", k.trusted);
    w.flag("found", k.found);
  }
  void operator()(const Event::AssistantText& k) { w.text("text", k.text); }
  void operator()(const Event::AssistantThinking& k) {
    w.flag("redacted", k.redacted);
    w.opt_text("text", k.text);
  }
  void operator()(const Event::AssistantReasoning& k) { w.value("payload", k.payload); }
  void operator()(const Event::ModelRequestPrepared& k) {
    w.text("system_sha256", k.system_sha256);
    w.text("tools_sha256", k.tools_sha256);
  }
  void operator()(const Event::ToolCall& k) {
    w.text("id", k.id);
    w.text("name", k.name);
    w.value("args", k.args);
  }
  void operator()(const Event::ToolResult& k) {
    w.text("id", k.id);
    w.flag("ok", k.ok);
    w.value("content", k.content);
    // Provenance is always written as an array, even when it is empty.
    w.key("provenance");
    w.out().push_back('[');
    for (std::size_t i = 0; i < k.provenance.size(); ++i) {
      if (i) w.out().push_back(',');
      append_provenance(w.out(), k.provenance[i]);
    }
    w.out().push_back(']');
  }
  void operator()(const Event::HookDecision& k) {
    w.text("point", hook_point_name(k.point));
    w.opt_text("tool_id", k.tool_id);
    // append_hook_decision writes its own braces, so after the key it adds a whole nested object.
    w.key("decision");
    append_hook_decision(w.out(), k.decision);
    w.opt_text("reason", k.reason);
  }
  void operator()(const Event::ApprovalRequested& k) {
    w.text("id", k.id);
    w.text("kind", k.kind);
    w.text("summary", k.summary);
    // A missing preview is written as null. The members from reasons onward are instead left out
    // entirely when they are empty or absent.
    w.key("preview");
    if (k.preview) append_file_ref(w.out(), *k.preview);
    else w.out() += "null";
    w.text("justification", k.justification);
    if (!k.reasons.empty()) {
      w.key("reasons");
      w.out().push_back('[');
      for (std::size_t i = 0; i < k.reasons.size(); ++i) {
        if (i) w.out().push_back(',');
        append_json_string(w.out(), k.reasons[i]);
      }
      w.out().push_back(']');
    }
    if (k.resolved) w.value("resolved", *k.resolved);
    if (k.args) w.value("args", *k.args);
    // Tainted appears only when true, so false and absent give the same bytes.
    if (k.tainted) w.flag("tainted", true);
  }
  void operator()(const Event::ApprovalResolved& k) {
    w.text("id", k.id);
    w.flag("approved", k.approved);
    w.text("by", k.by);
    w.opt_text("note", k.note);
    // Note is written as null when absent, but choice is left out entirely.
    if (k.choice) w.value("choice", *k.choice);
  }
  void operator()(const Event::ExecutionStarted& k) { w.text("id", k.id); }
  void operator()(const Event::QuestionAsked& k) {
    w.text("id", k.id);
    // Only the card's value is written, not the card wrapper itself.
    if (k.card) {
      w.key("card");
      append_json_value(w.out(), k.card->value);
    }
    if (k.tainted) w.flag("tainted", true);
  }
  void operator()(const Event::QuestionAnswered& k) {
    w.text("id", k.id);
    if (k.reply) {
      w.key("reply");
      append_json_value(w.out(), k.reply->value);
    }
  }
  void operator()(const Event::TaskListUpdated& k) { w.value("tasks", k.tasks); }
  void operator()(const Event::FileStaged& k) {
    w.text("path", k.path);
    w.key("mtime");
    // An absent mtime gives null, and a present one gives a bare integer.
    if (k.mtime) w.append_integer(*k.mtime);
    else w.out() += "null";
    w.text("sha256", k.sha256);
  }
  void operator()(const Event::FileWritten& k) {
    w.text("path", k.path);
    w.text("sha256", k.sha256);
    w.integer("bytes", k.bytes);
    w.key("replaced");
    if (k.replaced) append_file_ref(w.out(), *k.replaced);
    else w.out() += "null";
  }
  void operator()(const Event::FileRenamed& k) {
    w.text("from", k.from);
    w.text("to", k.to);
  }
  void operator()(const Event::FileTrashed& k) {
    w.text("path", k.path);
    w.text("trash_path", k.trash_path);
  }
  void operator()(const Event::MemoryUpdated& k) {
    w.text("path", k.path);
    w.text("diff", k.diff);
    w.flag("approved", k.approved);
  }
  void operator()(const Event::OutsideContentLoaded& k) { w.text("source", k.source); }
  void operator()(const Event::Usage& k) {
    w.integer("input", k.input);
    w.integer("output", k.output);
    w.integer("cache_read", k.cache_read);
    w.integer("cache_write", k.cache_write);
    w.integer("latency_ms", k.latency_ms);
    w.integer("total_ms", k.total_ms);
  }
  void operator()(const Event::Compaction& k) {
    w.integer("from", k.from);
    w.integer("to", k.to);
    w.text("summary", k.summary);
  }
  void operator()(const Event::Error& k) {
    w.text("kind", error_kind_name(k.kind));
    w.text("message", k.message);
    w.flag("recoverable", k.recoverable);
    // Request_id is left out when absent rather than written as null.
    if (k.request_id) w.text("request_id", *k.request_id);
  }
  void operator()(const Event::TurnEnded& k) { w.text("reason", turn_end_reason_name(k.reason)); }
  // Nothing follows "type", so this event is just {"type":<name>}.
  void operator()(const Event::SessionEnded&) {}
};

}  // namespace

// Appends to whatever out already holds and never clears it. "type" is written first, so the comma
// that Writer puts before each later member is always valid.
void append_event(std::string& out, const Event& event) {
  out += "{\"type\":";
  append_json_string(out, tag_name(event.tag()));
  Writer w(out);
  std::visit(KindWriter{w}, event.kind);
  out.push_back('}');
}

std::string write_event(const Event& event) {
  std::string out;
  // Reserving 128 bytes avoids a few early reallocations for short events. Longer events grow the
  // string as usual.
  out.reserve(128);
  append_event(out, event);
  return out;
}

std::string write_file_ref(const FileRef& ref) {
  std::string out;
  append_file_ref(out, ref);
  return out;
}

std::string write_provenance(const Provenance& provenance) {
  std::string out;
  append_provenance(out, provenance);
  return out;
}

std::string write_hook_decision(const HookDecision& decision) {
  std::string out;
  append_hook_decision(out, decision);
  return out;
}

// The system text is hashed directly. The tool specs are serialized by write_tool_specs into a
// digest sink, so the tools hash covers exactly what that writer emits.
Event Event::model_request_prepared(std::string_view system, std::span<const ToolSpec> tools) {
  Sha256Sink digest;
  write_tool_specs(digest, tools);
  return Event::ModelRequestPrepared{sha256_hex(system), digest.finish_hex()};
}

HookDecision HookDecision::allow() { return {}; }
// Deny and require_approval carry the reason with a null value. Rewrite carries the value with an
// empty reason.
HookDecision HookDecision::deny(std::string reason) { return {Type::deny, std::move(reason), nullptr}; }
HookDecision HookDecision::require_approval(std::string reason) {
  return {Type::require_approval, std::move(reason), nullptr};
}
HookDecision HookDecision::rewrite(nlohmann::json value) { return {Type::rewrite, {}, std::move(value)}; }

// This gives the form of a decision that is kept in a record. Allow gives no record, and deny and
// require_approval are kept as they are. A rewrite is recorded with the value that rewrite_summary
// derives from the input before the rewrite and the new value, instead of the new value itself.
std::optional<HookDecision> HookDecision::to_record(const nlohmann::json& before) const {
  switch (type) {
    case Type::allow: return std::nullopt;
    case Type::deny:
    case Type::require_approval: return *this;
    case Type::rewrite: return HookDecision::rewrite(rewrite_summary(before, value));
  }
  // Reached only for a type outside the enum's listed values.
  return std::nullopt;
}

}  // namespace bramble::core
