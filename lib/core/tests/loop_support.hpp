/*
 * LoopTest builds one encrypted SqliteStore in its own TempDir, wraps it in a TestStore, and
 * passes it to DefaultAgentLoop through deps(), together with the scripted provider, the tools and
 * hooks each test adds, and an optional image loader. A test queues Scripts before run(), and each
 * model request takes the next one in order. record() writes history straight to the inner store,
 * so refuse and after_append never see it. Reading back also uses the inner store. The provider
 * keeps a pointer to the fixture's stop_, the same source whose token run() hands the loop.
 */
#pragma once
// The loop's test bench: the real encrypted store on a temporary folder (behind a wrapper that
// can refuse an append or act when one is made), a model provider that plays scripted replies
// through a ChannelReply, and tools, hooks and an image loader that do what each test says.
#include "bramble/core/agent_loop.hpp"
#include "bramble/core/interfaces.hpp"
#include "bramble/store/store.hpp"
#include "bramble/test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <deque>
#include <map>
#include <set>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace bramble::core::testing {

using nlohmann::json;
namespace fs = std::filesystem;

using test_support::TempDir;

// A fixed byte pattern gives the same install key, and so the same database key, on every open.
inline std::shared_ptr<store::SqliteStore> open_test_store(const fs::path& folder) {
  std::array<std::uint8_t, keys::kKeySize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(3 + i * 5);
  keys::InstallKey key{std::span<const std::uint8_t, keys::kKeySize>(bytes)};
  auto opened = store::SqliteStore::open(folder / "events.db", key.database_key());
  if (!opened) ADD_FAILURE() << opened.error().full_message();
  return *opened;
}

// The real store, with a test's say over single appends.
class TestStore final : public SessionStore {
 public:
  explicit TestStore(std::shared_ptr<store::SqliteStore> inner) : inner_(std::move(inner)) {}

  // A refused event never reaches the database. after_append runs only after a successful append
  // and gets a copy, because the event itself is moved into the inner store.
  std::expected<std::int64_t, Failure> append(const Uuid& session, Event event) override {
    if (refuse && refuse(event)) return std::unexpected(Failure("disk_full", "the disk is full"));
    Event copy = event;
    auto appended = inner_->append(session, std::move(event));
    if (appended && after_append) after_append(copy);
    return appended;
  }
  std::expected<std::vector<EventRecord>, Failure> read(const Uuid& session, std::int64_t from_seq) override {
    return inner_->read(session, from_seq);
  }
  std::expected<std::vector<SessionMeta>, Failure> list(const Uuid& project) override { return inner_->list(project); }
  std::string error_kind(const Failure& error) const override { return inner_->error_kind(error); }

  // Both are empty by default, which means no refusal and no action.
  std::function<bool(const Event&)> refuse;
  std::function<void(const Event&)> after_append;

 private:
  std::shared_ptr<store::SqliteStore> inner_;
};

// A Stop pressed while the loop waits for the reply's item at this place.
struct PressStop {};
using ScriptItem = std::variant<ModelEvent, Failure, PressStop>;

struct Script {
  // When set, stream() returns this failure and gives no reply.
  std::optional<Failure> refuse;  // stream() fails with it
  std::vector<ScriptItem> items;
};

inline ModelEvent text(std::string piece) { return ModelEvent::TextDelta{std::move(piece)}; }
inline ModelEvent call(std::string id, std::string name, json args = json::object()) {
  return ModelEvent::ToolCall{std::move(id), std::move(name), std::move(args)};
}
inline ModelEvent usage() { return ModelEvent::Usage{120, 30, 0, 0}; }

class ScriptedProvider final : public ModelProvider {
 public:
  // Every request is recorded, even one that finds no script. All items before the first PressStop
  // are pushed into the channel before the reply is returned. Items after it are dropped and
  // finish() is not called, so that reply never ends by itself.
  std::expected<std::unique_ptr<ModelReply>, Failure> stream(ModelRequest request, std::stop_token) override {
    std::lock_guard lock(mutex_);
    requests.push_back(std::move(request));
    if (scripts.empty()) return std::unexpected(Failure("no_script", "the test gave no reply for this request"));
    Script script = std::move(scripts.front());
    scripts.pop_front();
    if (script.refuse) return std::unexpected(*script.refuse);
    auto channel = std::make_unique<ChannelReply>();
    auto sender = channel->sender();
    std::optional<std::size_t> stop_at;
    for (auto& item : script.items) {
      if (std::holds_alternative<PressStop>(item)) {
        // The PressStop's index equals the number of items pushed before it.
        stop_at = static_cast<std::size_t>(&item - script.items.data());
        break;
      }
      if (auto* event = std::get_if<ModelEvent>(&item)) sender.push(*event);
      if (auto* failure = std::get_if<Failure>(&item)) sender.push(std::unexpected(*failure));
    }
    if (!stop_at) sender.finish();
    // The reply holds the raw stop_source pointer, so the source must outlive it.
    return std::make_unique<Reply>(std::move(channel), stop_at, stop_source);
  }
  ProviderInfo info() const override { return {"scripted", "test-model", std::nullopt, {}}; }
  std::vector<std::string> egress_hosts() const override { return {}; }
  Residency residency() const override { return {}; }
  std::uint64_t max_input_tokens() const override { return window; }

  void add(Script script) { scripts.push_back(std::move(script)); }
  void reply(std::vector<ScriptItem> items) { scripts.push_back(Script{std::nullopt, std::move(items)}); }

  std::deque<Script> scripts;
  std::vector<ModelRequest> requests;
  std::uint64_t window = 200000;
  // While null, PressStop does nothing. LoopTest points it at its own stop_.
  std::stop_source* stop_source = nullptr;  // what PressStop presses

 private:
  class Reply final : public ModelReply {
   public:
    Reply(std::unique_ptr<ChannelReply> inner, std::optional<std::size_t> stop_at, std::stop_source* source)
        : inner_(std::move(inner)), stop_at_(stop_at), source_(source) {}
    std::optional<std::expected<ModelEvent, Failure>> next(std::stop_token stop) override {
      // When the loop asks for the item at the PressStop's place, stop is requested before the
      // wait. With items {text, PressStop}, stop_at is 1: the first next returns the text and the
      // second presses Stop. If the loop's token comes from that source, the unfinished channel
      // then returns nullopt.
      if (stop_at_ && served_ == *stop_at_ && source_) source_->request_stop();
      ++served_;
      return inner_->next(stop);
    }

   private:
    std::unique_ptr<ChannelReply> inner_;
    std::optional<std::size_t> stop_at_;
    std::stop_source* source_;
    std::size_t served_ = 0;
  };
  std::mutex mutex_;
};

class ScriptedTool final : public Tool {
 public:
  using Run = std::function<std::expected<ToolResult, Failure>(const ToolCtx&, const json&, std::stop_token)>;

  explicit ScriptedTool(std::string name, json schema = json{{"type", "object"}})
      : spec_{std::move(name), "a tool of the test", std::move(schema)} {}

  ToolSpec spec() const override { return spec_; }
  // Every scripted tool reports the Act policy.
  ToolPolicy policy() const override { return ToolPolicy::Act; }
  std::expected<std::optional<json>, Failure> resolve(const ToolCtx&, const json&, std::stop_token) override {
    // A set resolve_error takes precedence over resolved.
    if (resolve_error) return std::unexpected(*resolve_error);
    return resolved;
  }
  bool needs_approval(const ToolCtx&, const json&) const override { return always_needs_approval; }
  std::expected<json, Failure> narrow(const json& args, const json& choice) const override {
    if (narrower) return narrower(args, choice);
    // Without a narrower, the base Tool::narrow is used.
    return Tool::narrow(args, choice);
  }
  std::string outcome_check() const override { return check; }
  std::expected<ToolResult, Failure> call(const ToolCtx& ctx, json args, std::stop_token stop) override {
    // The call count, context and arguments are recorded before run, so they are kept even when
    // run fails.
    ++calls;
    contexts.push_back(ctx);
    args_seen.push_back(args);
    if (run) return run(ctx, args, stop);
    // Without run, each call succeeds with {"done": name}.
    return ToolResult{json{{"done", spec_.name}}, {}, true};
  }

  Run run;
  bool always_needs_approval = false;
  std::optional<Failure> resolve_error;
  std::optional<json> resolved;
  std::function<std::expected<json, Failure>(const json&, const json&)> narrower;
  std::string check = "Look in the outbox.";
  int calls = 0;
  std::vector<ToolCtx> contexts;
  std::vector<json> args_seen;

 private:
  ToolSpec spec_;
};

class ScriptedHook final : public Hook {
 public:
  using Decide = std::function<HookDecision(HookPoint, const HookCtx&)>;
  explicit ScriptedHook(Decide decide) : decide_(std::move(decide)) {}
  HookDecision on(HookPoint point, const HookCtx& ctx, std::stop_token) override {
    // Each context is recorded before decide_ runs.
    seen.push_back(ctx);
    return decide_(point, ctx);
  }
  std::optional<bool> outside_taint(const Uuid&, const std::optional<std::string>&) const override { return taint; }

  std::vector<HookCtx> seen;
  // False by default, so unlike a hook that leaves outside_taint alone it gives an answer.
  std::optional<bool> taint = false;

 private:
  Decide decide_;
};

// Pictures of `size` base64 characters; a path listed in `missing` fails to load.
class FakeImageLoader final : public ImageLoader {
 public:
  // Under the lock, every requested path is recorded in call order, including ones that then fail.
  // A missing path fails with a not_found failure wrapped in "could not read <path>". Any other
  // gives a string of that many 'A' characters, default_size (100) unless sizes names the path.
  std::expected<ImageData, Failure> load(const ProjectFolders&, std::string_view path,
                                         const std::optional<std::string>&, std::stop_token) override {
    std::lock_guard lock(mutex_);
    loaded.emplace_back(path);
    if (auto found = missing.find(std::string(path)); found != missing.end()) {
      return std::unexpected(Failure("not_found", "the file is gone").context("could not read " + std::string(path)));
    }
    auto size = sizes.contains(std::string(path)) ? sizes.at(std::string(path)) : default_size;
    return ImageData{"image/png", std::string(size, 'A')};
  }
  std::size_t default_size = 100;
  std::map<std::string, std::size_t> sizes;
  std::set<std::string> missing;
  std::vector<std::string> loaded;

 private:
  std::mutex mutex_;
};

// Turns each event into its tag name, in order.
inline std::vector<std::string> tags_of(const std::vector<Event>& events) {
  std::vector<std::string> tags;
  for (const auto& event : events) tags.emplace_back(tag_name(event.tag()));
  return tags;
}

// A chat of its own for each test, on one real store.
class LoopTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: dir_, then sqlite_, then store_. That order gives the
  // temporary folder before the store opens in it.
  LoopTest() : sqlite_(open_test_store(dir_.path())), store_(std::make_shared<TestStore>(sqlite_)) {
    fs::create_directories(dir_.path() / "project");
    session_ = Session{dir_.path() / "project", {}, "You are a careful assistant.", Uuid::random()};
    provider_->stop_source = &stop_;
  }

  // Copies the tool and hook lists as they stand at this call, so tools added afterwards are not
  // in a Deps made earlier. images stays null unless a test sets images_.
  Deps deps(std::uint32_t max_steps = 12) const {
    Deps d;
    d.tools.assign(tools_.begin(), tools_.end());
    d.hooks.assign(hooks_.begin(), hooks_.end());
    d.provider = provider_;
    d.store = store_;
    d.images = images_;
    d.max_steps = max_steps;
    return d;
  }

  std::shared_ptr<ScriptedTool> tool(std::string name, json schema = json{{"type", "object"}}) {
    auto made = std::make_shared<ScriptedTool>(std::move(name), std::move(schema));
    tools_.push_back(made);
    return made;
  }
  std::shared_ptr<ScriptedHook> hook(ScriptedHook::Decide decide) {
    auto made = std::make_shared<ScriptedHook>(std::move(decide));
    hooks_.push_back(made);
    return made;
  }

  void record(Event event) {
    auto appended = sqlite_->append(session_.id, std::move(event));
    ASSERT_TRUE(appended.has_value());
  }
  void user_says(std::string words, std::vector<FileRef> attachments = {}) {
    record(Event::UserMessage{std::move(words), std::move(attachments)});
  }

  // Under a clock that stands still, streamed text is recorded only where the reply's own
  // shape makes it (before a call, at the end), never by the timer.
  std::expected<TurnOutcome, Failure> run(std::uint32_t max_steps = 12) {
    // A clock fixed at the epoch never advances.
    DefaultAgentLoop loop([] { return std::chrono::steady_clock::time_point{}; });
    return loop.run_turn(session_, deps(max_steps), stop_.get_token());
  }

  std::int64_t last_seq() {
    auto records = sqlite_->read(session_.id, 0);
    // Gives 0 for an empty chat, which suits events(after) as a starting point.
    return records->empty() ? 0 : records->back().seq;
  }
  // The events recorded after `after`.
  std::vector<Event> events(std::int64_t after = 0) {
    std::vector<Event> out;
    // read's from_seq is used as an inclusive start, so after = 0 reads from sequence 1 onward.
    auto records = sqlite_->read(session_.id, after + 1);
    EXPECT_TRUE(records.has_value());
    if (records) {
      for (auto& record : *records) out.push_back(record.event);
    }
    return out;
  }
  template <class K>
  std::vector<K> events_of(std::int64_t after = 0) {
    std::vector<K> out;
    auto all = events(after);
    for (auto& event : all)
      if (auto* k = event.get_if<K>()) out.push_back(*k);
    return out;
  }
  // Returns the content of the first ToolResult with this id, or records a failure and returns
  // null.
  json result_of(const std::string& id) {
    auto results = events_of<Event::ToolResult>();
    for (auto& result : results)
      if (result.id == id) return result.content;
    ADD_FAILURE() << "no tool_result for " << id;
    return nullptr;
  }

  // Declared first so the folder exists before sqlite_ is opened in the constructor's initialiser
  // list.
  TempDir dir_;
  std::shared_ptr<store::SqliteStore> sqlite_;
  std::shared_ptr<TestStore> store_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::vector<std::shared_ptr<Tool>> tools_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  std::shared_ptr<ImageLoader> images_;
  Session session_;
  // Its token is the one run() passes to the loop.
  std::stop_source stop_;
};

}  // namespace bramble::core::testing
