#pragma once
// The open encrypted event database. One SQLite connection behind one mutex for the store's
// whole life: every operation holds the mutex for the length of its SQL, so the connection is
// never used by two threads at once. It implements the core SessionStore (the chats' event
// logs) and offers the key-value settings and notices.
//
// How the turn runner uses it:
//   auto opened = bramble::store::encryption::open_app(path, keychain);  // on the blocking pool
//   std::shared_ptr<SqliteStore> store = opened->store;
//   auto record = store->append_record(chat, std::move(event));  // seq and ts for the front end
//   auto records = store->read_chat(chat, 0);
#include <bramble/core/event.hpp>
#include <bramble/core/interfaces.hpp>
#include <bramble/core/model.hpp>
#include <bramble/core/uuid.hpp>
#include <bramble/keys/install_key.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bramble/store/connections.hpp"
#include "bramble/store/error.hpp"
#include "bramble/store/notices.hpp"
#include "bramble/store/search.hpp"
#include "bramble/store/sqlite.hpp"
#include "bramble/store/tasks.hpp"

namespace bramble::store {

// The key under which the folder of a moved-aside unencrypted database is kept.
inline constexpr std::string_view kPlainDatabaseMovedAsideKey = "bramble.plain-database-moved-aside";

// The title shown for a chat: words joined by single spaces, at most 60 characters and "…"
// after a cut, "New chat" when nothing is left.
std::string chat_title(std::string_view text);

// A store failure as it crosses the core interfaces: code = error_kind, the chain kept as causes
// and the StoreError itself as the detail of the outermost link.
core::Failure to_failure(const StoreError& error);

using ScheduledTask = tasks::ScheduledTask;
using TaskRun = tasks::TaskRun;

class SqliteStore final : public core::SessionStore {
 public:
  // Opens (creating, moving aside, checking the key, migrating) the database at `path`.
  static Result<std::shared_ptr<SqliteStore>> open(const std::filesystem::path& path, const keys::DatabaseKey& key);

  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  ~SqliteStore() override = default;

  const std::filesystem::path& path() const { return path_; }

  // ---- the session log ----
  // Appends the event as the chat's next seq, stamped with the current UTC time. Tool results,
  // approval resolutions and execution starts are written with full synchronous writes.
  Result<core::EventRecord> append_record(const core::Uuid& session, core::Event event);
  // The chat's readable records with seq >= from_seq, in seq order. A record of a must-decode
  // kind that does not read fails the whole read; other unreadable records are left out.
  Result<std::vector<core::EventRecord>> read_chat(const core::Uuid& session, std::int64_t from_seq);
  // The project's chats, newest start first.
  Result<std::vector<core::SessionMeta>> list_chats(const core::Uuid& project);
  Result<std::optional<core::Event>> first_event(const core::Uuid& session);
  Result<bool> delete_session(const core::Uuid& session);
  Result<std::optional<core::Uuid>> chat_project(const core::Uuid& session);
  Result<std::optional<std::string>> chat_renamed_title(const core::Uuid& session);
  // (chat, project) pairs of chats holding an approval request nothing has answered.
  Result<std::vector<std::pair<core::Uuid, core::Uuid>>> chats_awaiting_approval();

  // core::SessionStore
  std::expected<std::int64_t, core::Failure> append(const core::Uuid& session, core::Event event) override;
  std::expected<std::vector<core::EventRecord>, core::Failure> read(const core::Uuid& session,
                                                                    std::int64_t from_seq) override;
  std::expected<std::vector<core::SessionMeta>, core::Failure> list(const core::Uuid& project) override;
  std::string error_kind(const core::Failure& error) const override;

  // ---- search ----
  // Events of the project's chats whose searchable text holds the query, at most 3 per chat,
  // at most `max_hits` in all (the front end passes 40).
  Result<std::vector<SearchHit>> search(const core::Uuid& project, std::string_view query, std::size_t max_hits);
  // Ranked search of the messages and finished replies of the project's chats, leaving out one
  // chat, within optional bounds on the stored ts (from inclusive, to exclusive), best first.
  Result<std::vector<ChatHit>> search_chats(const core::Uuid& project, const core::Uuid& left_out,
                                            std::string_view query, const std::optional<std::string>& from,
                                            const std::optional<std::string>& to, std::size_t max_hits);

  // ---- key-value settings ----
  Result<std::optional<std::string>> kv_get(std::string_view key);
  Result<void> kv_set(std::string_view key, std::string_view value);
  Result<bool> kv_delete(std::string_view key);

  // ---- notices ----
  // Each runs its read-modify-write in one immediate transaction, so that a notice recorded by
  // another copy of the program is never lost.
  Result<void> record_notice(notices::AppNoticeKind kind);
  // The stored notices, oldest first; an absent or unreadable list is empty.
  Result<std::vector<notices::AppNotice>> notices();
  // Marks every notice of the given kinds seen and writes the whole list back ("[]" when empty).
  Result<void> mark_notices_seen(std::span<const notices::AppNoticeKind> kinds);

  // ---- connected accounts ----
  // The accounts in stored order (converting the older Google entry once); an unreadable list
  // is empty, with a "connections_reset" notice, its text left until the next change.
  Result<std::vector<ConnectedAccount>> connected_accounts();
  // Replaces the first account with the same provider and id (letter case of the id ignored)
  // in place, or appends it.
  Result<void> upsert_connected_account(ConnectedAccount account);
  // Sets the label (cleaned; empty means none) and/or enabled of an account; "{id} is not
  // connected" when there is none.
  Result<ConnectedAccount> update_connected_account(std::string_view provider, std::string_view account_id,
                                                    const std::optional<std::string>& label,
                                                    std::optional<bool> enabled);
  Result<std::optional<ConnectedAccount>> remove_connected_account(std::string_view provider,
                                                                   std::string_view account_id);

  // ---- saved tasks and runs ----
  Result<void> save_task(const ScheduledTask& task);  // replaces the row of the same id whole
  // Rows this version cannot read are skipped with a warning (none / left out).
  Result<std::optional<ScheduledTask>> task(std::string_view task_id);
  Result<std::vector<ScheduledTask>> tasks();  // oldest first
  Result<std::optional<ScheduledTask>> dashboard_task(std::string_view project_id, std::string_view dashboard);
  Result<bool> delete_task(std::string_view task_id);  // its runs go too
  // False when ignored: the same run id, or a non-manual run of the task for the same slot.
  Result<bool> insert_run(const TaskRun& run);
  Result<void> update_run(const TaskRun& run);
  Result<std::optional<TaskRun>> run(std::string_view run_id);
  Result<std::vector<TaskRun>> runs(std::string_view task_id, std::int64_t limit);  // newest first; < 0: all
  Result<std::optional<TaskRun>> run_for_session(std::string_view session_id);
  Result<std::optional<TaskRun>> last_success(std::string_view task_id);
  Result<bool> has_active_run(std::string_view task_id);
  Result<std::vector<std::string>> queued_runs();
  Result<std::optional<core::UtcTime>> last_slot(std::string_view task_id);  // manual runs not counted
  // At start: running runs fail, queued ones are skipped, each with its reason; gives the count.
  Result<std::int64_t> close_interrupted_runs(core::UtcTime now);

  // Runs `work` with the connection while holding the store's mutex: for the store's own
  // modules that need several statements as one unit.
  template <class Work>
  auto with_connection(Work&& work) {
    std::lock_guard lock(mutex_);
    return std::forward<Work>(work)(connection_);
  }

 private:
  SqliteStore(std::filesystem::path path, Connection connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}

  std::filesystem::path path_;
  std::mutex mutex_;
  Connection connection_;
};

}  // namespace bramble::store
