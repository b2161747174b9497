// The database SQLite itself makes of a database's files as other writers left them: a hot
// rollback journal rolled back (the last committed state: a transaction held open or cut off by
// a crash never counts), a WAL log's commits applied. SQLite does the work, on a private copy in
// a folder of our own in the temporary folder, so the library is never written. Files that need
// no recovery are handed back as they are, without a copy. Borrows the hardening of memdb.h.
#pragma once

#include <string>
#include <string_view>

#include "base/db_header.h"
#include "base/result.h"
#include "db/core_error.h"

namespace shelvix {

// Whether SQLite would change anything of `files` before it reads them: a journal that counts
// (one whose header was not zeroed), or a log with bytes.
bool needs_recovery(const DbFiles& files);

// The bytes of the one database file SQLite reads `files` as, in rollback-journal mode when a
// log was applied; or why it could not.
Result<std::string, CoreError> recovered_database(DbFiles files);

}  // namespace shelvix
