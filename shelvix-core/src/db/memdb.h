// A private in-memory SQLite database made from the bytes of a metadata.db. The library's own
// files are never opened by SQLite.
#pragma once

#include <sqlite3.h>

#include <atomic>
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
inline constexpr int kBackupPagesPerStep = 100;

// Unreadable with the engine's message after `prefix`.
CoreError sqlite_error(sqlite3* db, std::string_view prefix = {});

Result<SqliteDb, CoreError> open_metadata_bytes(std::string_view bytes);

// Observations of the last open_metadata_bytes on this thread, for tests.
struct MemdbTrace {
  std::uint64_t counter = 0;
  std::string temp_path;
  int steps = 0;
  int pauses = 0;
};
const MemdbTrace& last_memdb_trace();

}  // namespace shelvix
