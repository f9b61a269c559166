#pragma once
// The versioned schema of the event database. "user_version" counts the migration steps
// applied; every step is safe to run again over a database that already holds its effects,
// because a newer program's database is set back to this version without undoing anything.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramble/store/error.hpp"
#include "bramble/store/files.hpp"

namespace bramble::store {

class Connection;

struct MigrationStep {
  std::string name;
  std::function<Result<void>(Connection&)> apply;
};

// The schema version this program brings every database to.
inline constexpr std::uint32_t kSchemaVersion = 9;

// The nine steps in order; step N brings a database from version N-1 to N.
const std::vector<MigrationStep>& migration_steps();

// When the database holds tables and is below `target`: takes the migration lock, reads the
// version again and saves a snapshot labelled with it. Gives the held lock, or none when no
// migration is due.
Result<std::optional<FileLock>> snapshot_before_migrating(Connection& connection, const std::filesystem::path& path,
                                                          std::uint64_t target);

// Applies the missing steps in one immediate transaction (all or nothing) and gives the version
// found inside it. A database newer than the steps is set back to their number.
Result<std::uint32_t> migrate(Connection& connection, const std::vector<MigrationStep>& steps);

namespace sql {

// The condition that `body` is an event of kind `tag` whose member `member` is a JSON string.
std::string kind_condition(std::string_view body, std::string_view tag, std::string_view member);
std::string turn_end_condition(std::string_view body);
std::string tag_condition(std::string_view body, std::string_view tag);
// The kinds whose bodies the event index holds.
std::string searched_condition(std::string_view body);

// The SQL of the steps that are plain SQL.
std::string baseline_schema();
std::string drop_duplicate_session_index();
std::string sessions_projection();
std::string scheduled_tasks();
std::string chat_index();
std::string event_index();
std::string chat_index_rebuild();

}  // namespace sql

// The individual steps, for tests that build a database of an earlier version.
Result<void> step_baseline_schema(Connection& connection);
Result<void> step_compact_event_log(Connection& connection);
Result<void> step_drop_duplicate_session_index(Connection& connection);
Result<void> step_sessions_projection(Connection& connection);
Result<void> step_scheduled_tasks(Connection& connection);
Result<void> step_chat_index(Connection& connection);
Result<void> step_task_kinds(Connection& connection);
Result<void> step_shared_tasks(Connection& connection);
Result<void> step_event_index(Connection& connection);

}  // namespace bramble::store
