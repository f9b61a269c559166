#pragma once
// The interfaces through which the agent loop reaches everything outside itself: Tool,
// SessionStore, ModelProvider, Hook, ImageLoader and Sandbox, with the records that go with
// them (ToolCtx, ToolResult, HookCtx, Session, Deps). Implementations are shared through
// std::shared_ptr and must be safe to call from several threads at once. Operations that may
// block take a std::stop_token and return promptly once stop is requested.
#include "bramble/core/concurrency.hpp"
#include "bramble/core/event.hpp"
#include "bramble/core/failure.hpp"
#include "bramble/core/model.hpp"
#include "bramble/core/project_folders.hpp"
#include "bramble/core/uuid.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace bramble::core {

// ---------------------------------------------------------------------------------------------
// Tools.

// A tool's class. No component acts on it; each tool declares one.
enum class ToolPolicy : std::uint8_t { Read, Write, Act, Ask };

// The tool call being run.
struct CallRef {
  std::string id;
  std::string tool;
  bool operator==(const CallRef&) const = default;
};

// The user's approval granted on a card, as handed to the tool when the approved call runs.
struct Approval {
  std::string id;    // the call it was granted for
  std::string tool;  // the tool it was granted for
  std::optional<nlohmann::json> resolved;
  std::optional<nlohmann::json> choice;
  bool operator==(const Approval&) const = default;
};

// What every tool call (and resolve and needs_approval) receives. Copied when handed on.
struct ToolCtx {
  std::filesystem::path root;
  std::vector<LinkedFolder> linked;
  std::optional<CallRef> call;
  std::optional<Approval> approval;
  Uuid session;

  ProjectFolders folders() const { return ProjectFolders(root, linked); }

  // The carried approval, only when it was granted for this very call (same id and tool).
  // Otherwise a Failure (code "not_approved") whose message tells the model, with `action`
  // ("Replacing a file") at its start, that nothing was done.
  std::expected<Approval, Failure> approved(std::string_view action) const;
};

// What a tool returns to the loop.
struct ToolResult {
  nlohmann::json content;
  std::vector<Provenance> provenance;
  bool ok = true;
  bool operator==(const ToolResult&) const = default;
};

inline constexpr std::string_view kNoPartsToLeaveOut = "this approval card has no parts to leave out";
inline constexpr std::string_view kDefaultOutcomeCheck = "Check whether it happened before you ask for it again.";

// A model tool. Operations in order; the defaults are those of a tool that needs no approval,
// resolves nothing and cannot be narrowed. A Failure's message is what the model is told.
class Tool {
 public:
  virtual ~Tool() = default;

  // 1. What the model sees; the same every time.
  virtual ToolSpec spec() const = 0;
  // 2. The tool's class.
  virtual ToolPolicy policy() const = 0;
  // 3. For a call that needs approval, what the card shows (for example the account a mail
  //    tool acts for); none by default.
  virtual std::expected<std::optional<nlohmann::json>, Failure> resolve(const ToolCtx& ctx,
                                                                        const nlohmann::json& args,
                                                                        std::stop_token stop);
  // 4. Whether this call always needs the user's approval; false by default.
  virtual bool needs_approval(const ToolCtx& ctx, const nlohmann::json& args) const;
  // 5. The arguments to run with, from the call's arguments and the user's choice on the card;
  //    by default the Failure "this approval card has no parts to leave out".
  virtual std::expected<nlohmann::json, Failure> narrow(const nlohmann::json& args,
                                                        const nlohmann::json& choice) const;
  // 6. Advice when an approved call started but its result was never recorded.
  virtual std::string outcome_check() const;
  // 7. Runs the tool.
  virtual std::expected<ToolResult, Failure> call(const ToolCtx& ctx, nlohmann::json args,
                                                  std::stop_token stop) = 0;
};

// ---------------------------------------------------------------------------------------------
// Session stores.

// A chat's event log. Errors are Failures whose `code` is the store's kind; error_kind gives it.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The new record's seq.
  virtual std::expected<std::int64_t, Failure> append(const Uuid& session, Event event) = 0;
  // The records from `from_seq` on (0 or 1 for the whole chat), in seq order.
  virtual std::expected<std::vector<EventRecord>, Failure> read(const Uuid& session,
                                                                std::int64_t from_seq) = 0;
  virtual std::expected<std::vector<SessionMeta>, Failure> list(const Uuid& project) = 0;
  // A short lower-case code naming the kind of one of this store's errors.
  virtual std::string error_kind(const Failure& error) const = 0;
};

// A log that records nothing (the dashboard refresh replay): every append gives 0, reads and
// lists are empty, and its error kind is "unknown".
class DiscardingSessionStore final : public SessionStore {
 public:
  std::expected<std::int64_t, Failure> append(const Uuid&, Event) override { return 0; }
  std::expected<std::vector<EventRecord>, Failure> read(const Uuid&, std::int64_t) override {
    return std::vector<EventRecord>{};
  }
  std::expected<std::vector<SessionMeta>, Failure> list(const Uuid&) override { return std::vector<SessionMeta>{}; }
  std::string error_kind(const Failure&) const override { return "unknown"; }
};

// ---------------------------------------------------------------------------------------------
// Model providers.

// A streamed reply, pulled item by item. `next` blocks until the next item; it gives none at
// the end of the reply, and returns promptly (none, or a Failure) once `stop` is requested.
// Dropping the reply abandons the call.
class ModelReply {
 public:
  virtual ~ModelReply() = default;
  virtual std::optional<std::expected<ModelEvent, Failure>> next(std::stop_token stop) = 0;
};

// A reply fed by a producer thread: the provider pushes items with `push` and calls `finish`
// (also after a failure); the consumer pulls them with `next`.
class ChannelReply final : public ModelReply {
 public:
  using Item = std::expected<ModelEvent, Failure>;
  ChannelReply() : channel_(std::make_shared<Channel<Item>>()) {}
  ~ChannelReply() override { channel_->close(); }

  // The producer's end; false once the consumer dropped the reply.
  class Sender {
   public:
    bool push(Item item) const { return channel_->send(std::move(item)); }
    void finish() const { channel_->close(); }
    bool abandoned() const { return channel_->closed(); }

   private:
    friend class ChannelReply;
    explicit Sender(std::shared_ptr<Channel<Item>> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<Channel<Item>> channel_;
  };
  Sender sender() const { return Sender(channel_); }

  std::optional<Item> next(std::stop_token stop) override { return channel_->receive(stop); }

 private:
  std::shared_ptr<Channel<Item>> channel_;
};

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  // Starts the call. Errors here and in the reply's items carry a ModelFailure, an
  // AccountBlocked or a ContextOverflow (Failure::find) when the provider knows why.
  virtual std::expected<std::unique_ptr<ModelReply>, Failure> stream(ModelRequest request,
                                                                     std::stop_token stop) = 0;
  virtual ProviderInfo info() const = 0;
  virtual std::vector<std::string> egress_hosts() const = 0;
  virtual Residency residency() const = 0;
  // The model's input window in tokens.
  virtual std::uint64_t max_input_tokens() const = 0;
};

// ---------------------------------------------------------------------------------------------
// Hooks.

struct HookCtx {
  std::string root;
  std::optional<std::string> call_id;  // at pre_tool_call
  std::optional<std::string> tool;     // at pre_tool_call
  nlohmann::json payload;  // the call's arguments, or the model request as a JSON value
  Uuid session;
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual HookDecision on(HookPoint point, const HookCtx& ctx, std::stop_token stop) = 0;
  // Whether outside content may have reached the chat (for the call named): yes, no, or no
  // opinion (none, the default).
  virtual std::optional<bool> outside_taint(const Uuid& session, const std::optional<std::string>& call_id) const;
};

// The loop's combination of the hooks' answers: yes when any hook answers yes; no when some
// answer and none says yes; yes when none answers or there are no hooks.
bool combined_outside_taint(std::span<const std::shared_ptr<Hook>> hooks, const Uuid& session,
                            const std::optional<std::string>& call_id);

// ---------------------------------------------------------------------------------------------
// Images and the sandbox.

inline constexpr std::string_view kImageChangedSinceAttached =
    "the file has changed since it was attached; call view_image to see it as it is now";

class ImageLoader {
 public:
  virtual ~ImageLoader() = default;
  // The picture at a project path; with a recorded hash, fails with
  // kImageChangedSinceAttached when the file's current hash differs.
  virtual std::expected<ImageData, Failure> load(const ProjectFolders& project, std::string_view path,
                                                 const std::optional<std::string>& sha256,
                                                 std::stop_token stop) = 0;
};

class Sandbox {
 public:
  virtual ~Sandbox() = default;
  virtual SandboxCaps capabilities() const = 0;
};

// ---------------------------------------------------------------------------------------------
// What the agent loop is given for a turn.

struct Session {
  std::filesystem::path root;
  std::vector<LinkedFolder> linked;
  std::string system;
  Uuid id;
};

struct Deps {
  std::vector<std::shared_ptr<Tool>> tools;
  std::vector<std::shared_ptr<Hook>> hooks;
  std::shared_ptr<ModelProvider> provider;
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<ImageLoader> images;  // may be null
  std::uint32_t max_steps = 12;
  std::uint32_t max_output_tokens = 32000;
};

// The first tool whose spec name equals `name` exactly; null when none.
std::shared_ptr<Tool> find_tool(std::span<const std::shared_ptr<Tool>> tools, std::string_view name);

}  // namespace bramble::core
