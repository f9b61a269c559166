#pragma once
// Migration step 2: rewrites stored events still in an earlier, bulky form. Prepared model
// requests keep only the digests of their system text and tools; hook decisions take the form
// they are recorded in today ("allow" rows are deleted, leaving a gap in the seq numbers, and a
// rewrite keeps only the summary of what it changed). No other row is touched.
#include "bramble/store/error.hpp"

namespace bramble::store {
class Connection;
}

namespace bramble::store::compaction {

// Runs on the connection inside the migration's transaction.
Result<void> compact_event_log(Connection& connection);

}  // namespace bramble::store::compaction
