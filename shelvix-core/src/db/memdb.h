// A private in-memory SQLite database made from the bytes of a metadata.db. The library's own
// files are never opened by SQLite.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/core_error.h"

namespace shelvix {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

inline constexpr std::size_t kMaxMetadataBytes = 0x1FFFFFFF;
// The longest text or blob a statement may make or read on the in-memory copy: a crafted view
// can make a 100 MB value of every row out of a small file.
inline constexpr int kMaxValueBytes = 16 << 20;
inline constexpr int kBackupPagesPerStep = 100;

// Unreadable with the engine's message after `prefix`.
CoreError sqlite_error(sqlite3* db, std::string_view prefix = {});

Result<SqliteDb, CoreError> open_metadata_bytes(std::string_view bytes);

// Far above what any statement of ours takes on a 200,000-book library.
inline constexpr std::chrono::seconds kStatementTimeLimit{30};

// While it lives, statements on `db` are interrupted ("interrupted") once `limit` has passed: a
// crafted database (a recursive view named like a table, say) could otherwise run one for good.
class StatementDeadline {
 public:
  StatementDeadline(sqlite3* db, std::chrono::steady_clock::duration limit = kStatementTimeLimit);
  ~StatementDeadline();
  StatementDeadline(const StatementDeadline&) = delete;
  StatementDeadline& operator=(const StatementDeadline&) = delete;

 private:
  sqlite3* db_;
  std::chrono::steady_clock::time_point deadline_;
};

// Observations of the last open_metadata_bytes on this thread, for tests.
struct MemdbTrace {
  std::uint64_t counter = 0;
  std::string temp_path;
  int steps = 0;
  int pauses = 0;
};
const MemdbTrace& last_memdb_trace();

}  // namespace shelvix
