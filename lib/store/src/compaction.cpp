/*
 * Shrinks the events table in place. Prepared-request events in the earlier form, holding the full
 * system text and tool list, are rewritten to hold only their two digests; hook decisions that
 * allowed are deleted; rewrite decisions are replaced with a summary of what changed. Keys of
 * candidate rows are gathered in one pass and each row is then read and changed by key, so no
 * select is still stepping while rows change. Already compacted rows are recognized and left
 * alone, so the pass can run again.
 */
#include "bramble/store/compaction.hpp"

#include <bramble/core/event.hpp>
#include <bramble/core/json_text.hpp>
#include <bramble/core/model.hpp>
#include <bramble/core/rewrite_record.hpp>

#include <utility>
#include <vector>

#include "bramble/store/sqlite.hpp"

namespace bramble::store::compaction {

namespace {

// Must match the second LIKE pattern in compact_event_log so those rows take the prepared-request
// branch.
constexpr std::string_view kPreparedPrefix = "{\"type\":\"model_request_prepared\"";

// session_id and seq together identify one row of events.
struct Key {
  std::string session_id;
  std::int64_t seq = 0;
};

// An earlier prepared-request body: the whole system text and tool list. None when the body
// does not read that way or already carries its digest.
std::optional<core::Event> bulky_request(std::string_view body) {
  auto value = core::read_json_value(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto system = value->find("system");
  auto tools = value->find("tools");
  if (system == value->end() || !system->is_string() || tools == value->end() || !tools->is_array()) {
    return std::nullopt;
  }
  // A null digest is treated as the earlier form; any other value means the row is left as it is.
  if (auto digest = value->find("system_sha256"); digest != value->end()) {
    if (!digest->is_null()) return std::nullopt;  // already compact (or not the earlier form)
  }
  std::vector<core::ToolSpec> specs;
  for (const auto& item : *tools) {
    auto spec = core::tool_spec_from_json(item);
    if (!spec) return std::nullopt;
    specs.push_back(std::move(*spec));
  }
  // compact_request_body takes the system and tools digests from the event built here.
  return core::Event::model_request_prepared(system->get_ref<const std::string&>(), specs);
}

// Empty system and tools with non-null digests; bulky_request then returns none for this body, so
// a second pass skips it.
std::string compact_request_body(const core::Event::ModelRequestPrepared& request) {
  std::string out = "{\"type\":\"model_request_prepared\",\"system_sha256\":";
  core::append_json_string(out, request.system_sha256);
  out += ",\"tools_sha256\":";
  core::append_json_string(out, request.tools_sha256);
  out += ",\"system\":\"\",\"tools\":[]}";
  return out;
}

// A rewrite value that is an object with exactly "changed" and "changed_count" is taken as an
// earlier summary and not summarized again.
bool is_summary(const nlohmann::json& value) {
  return value.is_object() && value.size() == 2 && value.contains("changed") && value.contains("changed_count");
}

Result<void> update_body(Connection& connection, const Key& key, std::string_view body) {
  auto stmt = connection.prepare("UPDATE events SET body=?3 WHERE session_id=?1 AND seq=?2");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, key.session_id); !r) return r;
  if (auto r = stmt->bind(2, key.seq); !r) return r;
  if (auto r = stmt->bind(3, body); !r) return r;
  return stmt->run();
}

// The arguments of the chat's tool call `tool_id`, when one reads.
Result<std::optional<nlohmann::json>> call_arguments(Connection& connection, const std::string& session_id,
                                                     const std::string& tool_id) {
  // Unreadable bodies are skipped and the first tool_call with a matching id wins; none when the
  // session has no such call.
  auto stmt =
      connection.prepare("SELECT body FROM events WHERE session_id=?1 AND body LIKE '{\"type\":\"tool_call\",%'");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, session_id); !r) return std::unexpected(r.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<nlohmann::json>();
    auto body = stmt->text(0);
    if (!body) return std::unexpected(body.error());
    auto event = core::read_event(*body);
    if (!event) continue;
    const auto* call = event->get_if<core::Event::ToolCall>();
    if (call != nullptr && call->id == tool_id) return std::optional<nlohmann::json>(call->args);
  }
}

}  // namespace

Result<void> compact_event_log(Connection& connection) {
  std::vector<Key> keys;
  {
    // Only keys are collected here; bodies are read again below, one row at a time.
    auto stmt = connection.prepare(
        "SELECT session_id, seq FROM events WHERE body LIKE '{\"type\":\"hook_decision\",%' OR body LIKE "
        "'{\"type\":\"model_request_prepared\",%' ORDER BY session_id, seq");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto session_id = stmt->text(0);
      if (!session_id) return std::unexpected(session_id.error());
      auto seq = stmt->integer(1);
      if (!seq) return std::unexpected(seq.error());
      keys.push_back({std::move(*session_id), *seq});
    }
  }

  for (const Key& key : keys) {
    std::string body;
    {
      auto stmt = connection.prepare("SELECT body FROM events WHERE session_id=?1 AND seq=?2");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto r = stmt->bind(1, key.session_id); !r) return r;
      if (auto r = stmt->bind(2, key.seq); !r) return r;
      if (auto r = stmt->step_row(); !r) return r;
      auto text = stmt->text(0);
      if (!text) return std::unexpected(text.error());
      body = std::move(*text);
    }

    // A prepared-request body that bulky_request rejects is left as it is.
    if (body.starts_with(kPreparedPrefix)) {
      auto compact = bulky_request(body);
      if (!compact) continue;
      const auto& request = std::get<core::Event::ModelRequestPrepared>(compact->kind);
      if (auto r = update_body(connection, key, compact_request_body(request)); !r) return r;
      continue;
    }

    auto event = core::read_event(body);
    if (!event) continue;
    auto* decision = event->get_if<core::Event::HookDecision>();
    if (decision == nullptr) continue;
    // Denials and approval requests are kept whole.
    switch (decision->decision.type) {
      case core::HookDecision::Type::allow: {
        auto stmt = connection.prepare("DELETE FROM events WHERE session_id=?1 AND seq=?2");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto r = stmt->bind(1, key.session_id); !r) return r;
        if (auto r = stmt->bind(2, key.seq); !r) return r;
        if (auto r = stmt->run(); !r) return r;
        break;
      }
      case core::HookDecision::Type::deny:
      case core::HookDecision::Type::require_approval:
        break;
      case core::HookDecision::Type::rewrite: {
        if (is_summary(decision->decision.value)) break;
        std::optional<nlohmann::json> before;
        // Original arguments can be found only for a pre_tool_call decision naming a tool call;
        // any other rewrite gets the unknown summary.
        if (decision->point == core::HookPoint::pre_tool_call && decision->tool_id) {
          auto args = call_arguments(connection, key.session_id, *decision->tool_id);
          if (!args) return std::unexpected(args.error());
          before = std::move(*args);
        }
        nlohmann::json summary = before ? core::rewrite_summary(*before, decision->decision.value)
                                        : core::unknown_rewrite_summary();
        // The summary replaces the rewrite value and the whole event is written back over the row.
        decision->decision = core::HookDecision::rewrite(std::move(summary));
        if (auto r = update_body(connection, key, core::write_event(*event)); !r) return r;
        break;
      }
    }
  }
  return {};
}

}  // namespace bramble::store::compaction
