/*
 * Registers the store and chat commands the page can invoke. Each handler reads its arguments from
 * the Invocation and fetches the store slot from shared state. It then runs the store work as a
 * job on the blocking worker pool and waits for it, turning thrown exceptions and returned errors
 * into command errors. chat_title and chat_events hold the title validation and record projection
 * used by those commands. run_turn connects the turn runner to the page's event channel, the
 * diagnostics log and the failure counters. Several commands refresh the notifications badge after
 * store changes.
 */
#include "bramble/desktop/chat_commands.hpp"

#include <bramble/core/concurrency.hpp>
#include <bramble/core/projection.hpp>
#include <bramble/core/ui_record.hpp>
#include <bramble/core/utf8.hpp>
#include <bramble/store/search.hpp>
#include <bramble/turn/chats.hpp>
#include <bramble/turn/project.hpp>
#include <bramble/turn/runner.hpp>

#include <exception>
#include <iostream>

#include "bramble/desktop/app_handle.hpp"
#include "bramble/desktop/app_log.hpp"
#include "bramble/desktop/events.hpp"

namespace bramble::desktop {
namespace {

namespace log = diagnostics::log;

// A JSON null result, which reaches the page as "value":null.
CommandResult null_reply() { return CommandValue(nlohmann::json(nullptr)); }
// Wraps text that is already JSON, so the bridge sends it without parsing it again.
CommandResult json_text(std::string text) { return CommandValue(JsonText{std::move(text)}); }

// Runs the body as one job on the blocking pool and waits for it; a job that throws answers
// `failed` followed by what went wrong.
template <class F>
auto blocking_job(std::string_view failed, F&& body) -> std::expected<std::invoke_result_t<F>, CommandError> {
  // The calling thread waits on the future until the job finishes. An exception thrown by the job
  // comes out of get and is caught below.
  auto future = core::WorkerPool::blocking().submit(std::forward<F>(body));
  try {
    return future.get();
  } catch (const std::exception& error) {
    // The message is the prefix followed by the exception text, for example "Store task failed: "
    // then "disk full", passed through sentence.
    return std::unexpected(sentence(std::string(failed) + error.what()));
  } catch (...) {
    return std::unexpected(sentence(std::string(failed) + "the job panicked"));
  }
}

// The "store" state must be a StoreSlot. Any other Store type is reported as missing state rather
// than as a cast failure.
std::expected<std::shared_ptr<StoreSlot>, CommandError> slot_of(Invocation& call) {
  auto store = call.state<Store>("store");
  if (!store) return std::unexpected(store.error());
  auto slot = std::dynamic_pointer_cast<StoreSlot>(*store);
  if (!slot) return std::unexpected(call.missing_state("store"));
  return slot;
}

void refresh_badge(Invocation& call) {
  // Does nothing when no notifications state is available.
  if (auto notifications = call.state<Notifications>("notifications")) (*notifications)->refresh_badge();
}

// A slot operation's text result as the command's result.
CommandResult text_result(const std::expected<std::string, std::string>& result) {
  // A slot error is passed through sentence; a success is sent as text that is already JSON.
  if (!result) return std::unexpected(sentence(result.error()));
  return json_text(*result);
}

// Unicode White_Space.
bool white_space(char32_t c) {
  // Tabs, line breaks and vertical tab, form feed and carriage return (9 to 13), space, next line,
  // no-break space, the ogham mark, the en quad to hair space range, line and paragraph
  // separators, narrow no-break space, medium mathematical space and ideographic space.
  return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Code points of UTF-8 text with their byte offsets.
std::vector<std::pair<char32_t, std::size_t>> code_points(std::string_view text) {
  std::vector<std::pair<char32_t, std::size_t>> out;
  // Each entry pairs a decoded scalar with the byte offset where it starts. For example, "aé"
  // gives (a,0) and (é,1). chat_title uses these offsets to cut the original bytes.
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = core::utf8::decode(text, i);
    out.emplace_back(scalar.value, i);
    i += scalar.length;
  }
  return out;
}

// Only usage, error and turn-ended events produce a log line; every other event kind is ignored.
void log_event(const core::Uuid& chat, const core::Event& event) {
  const std::string id = chat.to_string();
  if (const auto* usage = event.get_if<core::Event::Usage>()) {
    log::record(log::Line::model_call(id, usage->input, usage->output, usage->latency_ms, usage->total_ms));
  } else if (const auto* error = event.get_if<core::Event::Error>()) {
    std::optional<log::Code> request;
    // The request id is logged only when the error carries one.
    if (error->request_id) request = log::Code::make(*error->request_id);
    log::record(log::Line::turn_error(id, core::error_kind_name(error->kind), request));
  } else if (const auto* ended = event.get_if<core::Event::TurnEnded>()) {
    log::record(log::Line::turn_ended(id, core::turn_end_reason_name(ended->reason)));
  }
}

// Failed turns counted by kind for the error reporter (the kinds it has codes for).
void count_event(const core::Event& event) {
  // Errors of unknown kind are not counted.
  if (const auto* error = event.get_if<core::Event::Error>(); error && error->kind != core::ErrorKind::unknown) {
    FailureCounters::process().count(core::error_kind_name(error->kind));
  }
}

}  // namespace

// Trims Unicode white space from both ends. It rejects an empty result, more than 100 code points,
// or any C0 control (below 32) or DEL and C1 control (127 to 159) left inside. Size and control
// failures share one message. Example: "  Plan\tA " keeps its inner tab, so it is rejected, while
// "  Plan " returns "Plan".
std::expected<std::string, std::string> chat_title(std::string_view title) {
  auto points = code_points(title);
  std::size_t begin = 0;
  std::size_t end = points.size();
  while (begin < end && white_space(points[begin].first)) ++begin;
  while (end > begin && white_space(points[end - 1].first)) --end;
  if (begin == end) return std::unexpected(std::string("Enter a chat title"));
  bool control = false;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = points[i].first;
    control = control || c < 32 || (c >= 127 && c <= 159);
  }
  if (end - begin > 100 || control) return std::unexpected(std::string("Chat titles must be 100 characters or fewer"));
  const std::size_t from = points[begin].second;
  // When nothing was trimmed from the end, end is one past the last code point, so the cut runs to
  // the end of the text.
  const std::size_t to = end < points.size() ? points[end].second : title.size();
  return std::string(title.substr(from, to - from));
}

// Parses both ids and confirms the session belongs to the project before reading its records.
// Without from, the whole chat goes through ui_chat. With from, records from that point are
// converted one by one, and any record that ui_record turns into nothing is dropped.
std::expected<std::string, std::string> chat_events(StoreSlot& slot, std::string_view project_id,
                                                    std::string_view session_id, std::optional<std::int64_t> from) {
  auto project = turn::read_uuid(project_id);
  if (!project) return std::unexpected(project.error());
  auto session = turn::read_uuid(session_id);
  if (!session) return std::unexpected(session.error());
  auto store = slot.get();
  if (!store) return std::unexpected(store.error());
  if (auto owned = turn::owned_chat(**store, *session, *project); !owned) return std::unexpected(owned.error());
  // A missing from reads from record 0.
  auto records = (*store)->read_chat(*session, from.value_or(0));
  if (!records) return std::unexpected(records.error().message());
  if (!from) return core::write_ui_records(core::ui_chat(*records));
  std::vector<core::UiRecord> shown;
  for (const auto& record : *records) {
    if (auto ui = core::ui_record(record)) shown.push_back(std::move(*ui));
  }
  return core::write_ui_records(shown);
}

void register_chat_commands(Dispatcher& dispatcher) {
  // store_status refreshes the badge only when the store reports "ready".
  dispatcher.add("store_status", [](Invocation& call) -> CommandResult {
    auto slot = slot_of(call);
    if (!slot) return std::unexpected(slot.error());
    auto status = blocking_job("Store task failed: ", [&] { return (*slot)->status(); });
    if (!status) return std::unexpected(status.error());
    if (status->state == "ready") refresh_badge(call);
    return json_text(status->to_json());
  });

  dispatcher.add("store_start_fresh", [](Invocation& call) -> CommandResult {
    auto slot = slot_of(call);
    if (!slot) return std::unexpected(slot.error());
    // The result nests three layers: the job's result, the slot's result, and an optional value.
    // An empty optional becomes a null reply, and a present value is sent as JSON.
    auto fresh = blocking_job("Store task failed: ", [&] { return (*slot)->start_fresh(); });
    if (!fresh) return std::unexpected(fresh.error());
    if (!*fresh) return std::unexpected(sentence(fresh->error()));
    refresh_badge(call);
    if (!**fresh) return null_reply();
    return CommandValue(nlohmann::json(***fresh));
  });

  dispatcher.add("store_dismiss_moved_aside", [](Invocation& call) -> CommandResult {
    auto slot = slot_of(call);
    if (!slot) return std::unexpected(slot.error());
    auto done = blocking_job("Store task failed: ", [&] { return (*slot)->dismiss_moved_aside(); });
    if (!done) return std::unexpected(done.error());
    if (!*done) return std::unexpected(sentence(done->error()));
    return null_reply();
  });

  dispatcher.add("store_restore", [](Invocation& call) -> CommandResult {
    // The recovery key arrives as text and is handed to restore on the pool.
    auto text = call.get<std::string>("recoveryKey");
    if (!text) return std::unexpected(text.error());
    auto slot = slot_of(call);
    if (!slot) return std::unexpected(slot.error());
    auto done = blocking_job("Store task failed: ", [&] { return (*slot)->restore(*text); });
    // keys::wipe runs on the key text before any return, whether the restore succeeded or not.
    keys::wipe(*text);
    if (!done) return std::unexpected(done.error());
    if (!*done) return std::unexpected(sentence(done->error()));
    refresh_badge(call);
    return null_reply();
  });

  dispatcher.add("store_recovery_key", [](Invocation& call) -> CommandResult {
    auto slot = slot_of(call);
    if (!slot) return std::unexpected(slot.error());
    auto key = blocking_job("Store task failed: ", [&] { return (*slot)->recovery_key(); });
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected(sentence(key->error()));
    // The reply is built first; its json value holds a copy of the key, so the slot's string can
    // then be wiped.
    CommandValue reply{nlohmann::json(**key)};
    keys::wipe(**key);
    return reply;
  });

  dispatcher.add("sessions", [](Invocation& call) -> CommandResult {
    auto project_id = call.get<std::string>("projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto slot = slot_of(call);
    if (!slot) return std::unexpected(slot.error());
    // Parsing the project id, reading the store and listing the chats all run inside the pooled
    // job.
    auto listed = blocking_job("Session lookup task failed: ", [&]() -> std::expected<std::string, std::string> {
      auto project = turn::read_uuid(*project_id);
      if (!project) return std::unexpected(project.error());
      auto store = (*slot)->get();
      if (!store) return std::unexpected(store.error());
      auto chats = (*store)->list_chats(*project);
      if (!chats) return std::unexpected(chats.error().message());
      return core::write_session_metas(*chats);
    });
    if (!listed) return std::unexpected(listed.error());
    return text_result(*listed);
  });

  dispatcher.add("chat_events", [](Invocation& call) -> CommandResult {
    auto project_id = call.get<std::string>("projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto session_id = call.get<std::string>("sessionId");
    if (!session_id) return std::unexpected(session_id.error());
    // from is optional; an absent value makes chat_events return the full projected chat.
    auto from = call.get_optional<std::int64_t>("from");
    if (!from) return std::unexpected(from.error());
    auto slot = slot_of(call);
    if (!slot) return std::unexpected(slot.error());
    // The ownership check and the projection both run inside the pooled job.
    auto events = blocking_job("Chat lookup task failed: ",
                               [&] { return chat_events(**slot, *project_id, *session_id, *from); });
    if (!events) return std::unexpected(events.error());
    return text_result(*events);
  });

  dispatcher.add("transcript", [](Invocation& call) -> CommandResult {
    auto session_id = call.get<std::string>("sessionId");
    if (!session_id) return std::unexpected(session_id.error());
    auto slot = slot_of(call);
    if (!slot) return std::unexpected(slot.error());
    // Reads every record from 0. to_transcript returns its own expected, so the result has two
    // error layers, unwrapped below.
    auto text = blocking_job("Transcript task failed: ", [&]() -> std::expected<std::string, std::string> {
      auto session = turn::read_uuid(*session_id);
      if (!session) return std::unexpected(session.error());
      auto store = (*slot)->get();
      if (!store) return std::unexpected(store.error());
      auto records = (*store)->read_chat(*session, 0);
      if (!records) return std::unexpected(records.error().message());
      return core::to_transcript(*records);
    });
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::unexpected(sentence(text->error()));
    return CommandValue(nlohmann::json(**text));
  });

  dispatcher.add("rename_chat", [](Invocation& call) -> CommandResult {
    auto project_id = call.get<std::string>("projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto session_id = call.get<std::string>("sessionId");
    if (!session_id) return std::unexpected(session_id.error());
    auto title = call.get<std::string>("title");
    if (!title) return std::unexpected(title.error());
    auto slot = slot_of(call);
    if (!slot) return std::unexpected(slot.error());
    // Id parsing, title validation, the ownership check and the SessionRenamed append all run
    // inside the pooled job, so the title is stored trimmed.
    auto renamed = blocking_job("Chat rename task failed: ", [&]() -> std::expected<void, std::string> {
      auto project = turn::read_uuid(*project_id);
      if (!project) return std::unexpected(project.error());
      auto session = turn::read_uuid(*session_id);
      if (!session) return std::unexpected(session.error());
      auto checked = chat_title(*title);
      if (!checked) return std::unexpected(checked.error());
      auto store = (*slot)->get();
      if (!store) return std::unexpected(store.error());
      // A failed ownership check is returned as is; its error type already matches.
      if (auto owned = turn::owned_chat(**store, *session, *project); !owned) return owned;
      if (auto appended = (*store)->append_record(*session, core::Event::SessionRenamed{*checked}); !appended) {
        return std::unexpected(appended.error().message());
      }
      return {};
    });
    if (!renamed) return std::unexpected(renamed.error());
    if (!*renamed) return std::unexpected(sentence(renamed->error()));
    return null_reply();
  });

  dispatcher.add("resolve_approval", [](Invocation& call) -> CommandResult {
    auto session_id = call.get<std::string>("sessionId");
    if (!session_id) return std::unexpected(session_id.error());
    auto project_id = call.get<std::string>("projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto id = call.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto approved = call.get<bool>("approved");
    if (!approved) return std::unexpected(approved.error());
    auto choice = call.get_optional<nlohmann::json>("choice");
    if (!choice) return std::unexpected(choice.error());
    auto slot = slot_of(call);
    if (!slot) return std::unexpected(slot.error());
    // turn::resolve_approval receives the parsed ids, the approval flag and the optional choice,
    // and decides the outcome.
    auto resolved = blocking_job("Approval task failed: ", [&]() -> std::expected<void, std::string> {
      auto session = turn::read_uuid(*session_id);
      if (!session) return std::unexpected(session.error());
      auto project = turn::read_uuid(*project_id);
      if (!project) return std::unexpected(project.error());
      auto store = (*slot)->get();
      if (!store) return std::unexpected(store.error());
      return turn::resolve_approval(**store, *session, *project, *id, *approved, *choice);
    });
    if (!resolved) return std::unexpected(resolved.error());
    // The badge is refreshed even when resolving fails, because only a job failure returns before
    // this point.
    refresh_badge(call);
    if (!*resolved) return std::unexpected(sentence(resolved->error()));
    return null_reply();
  });

  dispatcher.add("answer_question", [](Invocation& call) -> CommandResult {
    auto session_id = call.get<std::string>("sessionId");
    if (!session_id) return std::unexpected(session_id.error());
    auto id = call.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto answers = call.get<nlohmann::json>("answers");
    if (!answers) return std::unexpected(answers.error());
    auto slot = slot_of(call);
    if (!slot) return std::unexpected(slot.error());
    // Records the answers under the given id for the session, through turn::record_answer.
    auto answered = blocking_job("Answer task failed: ", [&]() -> std::expected<void, std::string> {
      auto session = turn::read_uuid(*session_id);
      if (!session) return std::unexpected(session.error());
      auto store = (*slot)->get();
      if (!store) return std::unexpected(store.error());
      return turn::record_answer(**store, *session, *id, *answers);
    });
    if (!answered) return std::unexpected(answered.error());
    if (!*answered) return std::unexpected(sentence(answered->error()));
    return null_reply();
  });

  dispatcher.add("search_chats", [](Invocation& call) -> CommandResult {
    auto project_id = call.get<std::string>("projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto query = call.get<std::string>("query");
    if (!query) return std::unexpected(query.error());
    auto slot = slot_of(call);
    if (!slot) return std::unexpected(slot.error());
    auto hits = blocking_job("Search task failed: ", [&]() -> std::expected<std::string, std::string> {
      auto project = turn::read_uuid(*project_id);
      if (!project) return std::unexpected(project.error());
      auto store = (*slot)->get();
      if (!store) return std::unexpected(store.error());
      // Returns at most 40 hits, serialized with write_search_hits.
      auto found = (*store)->search(*project, *query, 40);
      if (!found) return std::unexpected(found.error().message());
      return store::write_search_hits(*found);
    });
    if (!hits) return std::unexpected(hits.error());
    return text_result(*hits);
  });

  dispatcher.add("run_turn", [](Invocation& call) -> CommandResult {
    turn::RunTurnArgs args;
    // Every argument and the onEvent channel are read and checked before any state is touched.
    auto root = call.get<std::string>("root");
    if (!root) return std::unexpected(root.error());
    auto project_id = call.get<std::string>("projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto session_id = call.get_optional<std::string>("sessionId");
    if (!session_id) return std::unexpected(session_id.error());
    auto turn_id = call.get<std::string>("turnId");
    if (!turn_id) return std::unexpected(turn_id.error());
    auto text = call.get<std::string>("text");
    if (!text) return std::unexpected(text.error());
    auto attachments = call.get_optional<nlohmann::json>("attachments");
    if (!attachments) return std::unexpected(attachments.error());
    auto model = call.get_optional<std::string>("model");
    if (!model) return std::unexpected(model.error());
    auto task_id = call.get_optional<std::string>("taskId");
    if (!task_id) return std::unexpected(task_id.error());
    auto channel = call.channel("onEvent");
    if (!channel) return std::unexpected(channel.error());
    // Missing attachments become null before parsing, so file_refs_from_json decides how null is
    // handled.
    auto files = core::file_refs_from_json(attachments->value_or(nlohmann::json(nullptr)));
    if (!files) return std::unexpected(call.invalid_args("attachments", files.error().message));
    auto slot = slot_of(call);
    if (!slot) return std::unexpected(slot.error());
    auto resources = call.state<Resources>("resources");
    if (!resources) return std::unexpected(resources.error());
    auto accounts = call.state<Accounts>("accounts");
    if (!accounts) return std::unexpected(accounts.error());

    args = {*root, *project_id, *session_id, *turn_id, *text, std::move(*files), *model, *task_id};
    turn::RunnerEnv env;
    // slot->get() here is the shared_ptr's raw StoreSlot pointer, not the slot's store lookup.
    env.setup.store = slot->get();
    env.setup.resources = {(*resources)->skills, (*resources)->wasm_exec};
    // The runner emits each event as JSON text, which is parsed again and sent on the page's
    // onEvent channel.
    env.setup.sinks.channel = [channel = *channel](const std::string& body) {
      return channel.send(nlohmann::json::parse(body));
    };
    env.setup.sinks.count = count_event;
    env.setup.sinks.log = log_event;
    // Only an AccountHolder supplies router access; any other Accounts state leaves env.account as
    // it was.
    if (auto holder = std::dynamic_pointer_cast<AccountHolder>(*accounts)) env.account = holder->router_access();
    // This callback captures call by reference, so it is only valid while this handler is still
    // running.
    env.reply_ended = [&call](const core::Uuid&, const std::string&, std::optional<core::TurnEndReason>,
                              std::chrono::milliseconds) { refresh_badge(call); };
    env.panicked = [](const core::Uuid& chat) { log::record(log::Line::turn_panicked(chat.to_string())); };
    // Unlike the other commands, the turn runs on the calling thread rather than through
    // blocking_job.
    auto response = turn::run_turn(args, env);
    if (!response) return std::unexpected(sentence(response.error()));
    return json_text(response->to_json());
  });
}

}  // namespace bramble::desktop
