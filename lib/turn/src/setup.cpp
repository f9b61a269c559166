/*
 * Prepares a turn before the agent loop runs. It validates the project id and settings, opens the
 * store and memory key, makes sure the chat begins with a SessionStarted record for this project,
 * records the user's message, then builds a Caller and hands it to compose_turn. The result is a
 * Setup: a bare error string when nothing was written to the chat, a TurnResponse when the failure
 * was recorded through end_in_chat, or a ReadyTurn holding the composed turn and its TurnLog.
 */
#include "bramble/turn/setup.hpp"

#include <bramble/bedrock/provider.hpp>

#include "bramble/turn/project.hpp"

namespace bramble::turn {
namespace {

// True for empty text or text made only of these ASCII whitespace characters.
bool blank(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  return text.find_first_not_of(space) == std::string_view::npos;
}

std::expected<std::shared_ptr<core::ModelProvider>, std::string> bedrock_provider(
    std::string_view model, std::shared_ptr<router_client::RouterAccess> account) {
  auto provider = bedrock::BedrockProvider::via_router(model, std::move(account));
  if (!provider) return std::unexpected(provider.error().message);
  return std::shared_ptr<core::ModelProvider>(std::move(*provider));
}

// error {turn_setup} and turn_ended {error} through the turn log: the chat shows why.
Setup end_in_chat(TurnLog& log, const std::string& message) {
  core::Event::Error error{core::ErrorKind::turn_setup, message, true, std::nullopt};
  if (auto appended = log.append(log.session(), std::move(error)); !appended) return appended.error().message;
  if (auto appended = log.append(log.session(), core::Event::TurnEnded{core::TurnEndReason::error}); !appended) {
    return appended.error().message;
  }
  return log.response();
}

}  // namespace

std::string_view app_version() { return BRAMBLE_VERSION; }

Setup set_up_turn(TurnRequest request, const SetupEnv& env) {
  // Parsed here as well as inside project_config, so that a malformed id is reported before the
  // file system is touched.
  auto project_id = read_uuid(request.project_id);
  if (!project_id) return project_id.error();
  auto project = project_config(request.root, request.project_id);
  if (!project) return project.error();
  auto store = env.store->get();
  if (!store) return store.error();
  auto memory_key = env.store->memory_key();
  if (!memory_key) return memory_key.error();

  auto first = (*store)->first_event(request.session);
  if (!first) return first.error().message();
  // A session with no records yet is new and is started with this project, the desktop user, the
  // app version and the model. An existing one must begin with a SessionStarted for this same
  // project, so a chat id from another project is refused before anything is appended.
  if (!*first) {
    core::Event::SessionStarted started{*project_id, std::string(kDesktopUser), std::string(app_version()),
                                        request.model, std::nullopt};
    if (auto appended = (*store)->append_record(request.session, std::move(started)); !appended) {
      return appended.error().message();
    }
  } else {
    const auto* started = (*first)->get_if<core::Event::SessionStarted>();
    if (!started || started->project != *project_id) return std::string(kNotThisProject);
  }
  // A message of only whitespace with no attachments is not recorded, but the turn still goes on.
  if (!blank(request.text) || !request.attachments.empty()) {
    core::Event::UserMessage message{request.text, request.attachments};
    if (auto appended = (*store)->append_record(request.session, std::move(message)); !appended) {
      return appended.error().message();
    }
  }

  auto log = std::make_shared<TurnLog>(*store, request.session, env.sinks);
  auto make_provider = env.provider ? env.provider : bedrock_provider;
  // The provider is built only when compose_turn calls this factory; a request with no account
  // gives kAccountsOff, and env.provider takes the place of bedrock_provider when set.
  ProviderFactory factory = [account = request.account, model = request.model,
                             make_provider]() -> std::expected<std::shared_ptr<core::ModelProvider>, std::string> {
    if (!account) return std::unexpected(std::string(kAccountsOff));
    return make_provider(model, account);
  };

  Caller caller;
  // The presence of max_steps alone makes this a task run; it gets an empty preamble, and
  // compose_turn clamps the step count to the range 1 to 200.
  caller.kind = request.max_steps ? Kind::TaskRun : Kind::Chat;
  caller.chat = Chat{project->root, project->folders, log, std::move(factory), request.session, *project_id,
                     request.account};
  if (request.max_steps) {
    caller.preamble = std::string();
    caller.max_steps = *request.max_steps;
  }
  ComposeInput input{env.resources, std::move(caller), *store, std::move(*memory_key), env.has_browser_tab,
                     env.added_tools};
  auto composed = compose_turn(std::move(input));
  if (!composed) {
    // Errors marked as recorded in the chat are appended as a turn_setup error plus an error turn
    // end; if that append fails, its message is returned instead.
    if (composed.error().recorded_in_chat()) return end_in_chat(*log, composed.error().message);
    return composed.error().message;
  }
  return ReadyTurn{std::move(*composed), std::move(log)};
}

}  // namespace bramble::turn
