// A private, read-only in-memory SQLite database over the bytes of a metadata.db. The bytes are
// read where they lie, never written and, but for a WAL-mode file, never copied; the library's
// own files are never opened by SQLite.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/core_error.h"

namespace shelvix {

struct SqliteCloser {
  // The bytes a deserialized connection reads from: let go only after the close.
  std::shared_ptr<const void> bytes;
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

inline constexpr std::size_t kMaxMetadataBytes = 0x1FFFFFFF;
// The longest text or blob a statement may make or read on the in-memory copy: a crafted view
// can make a 100 MB value of every row out of a small file.
inline constexpr int kMaxValueBytes = 16 << 20;

// Unreadable with the engine's message.
CoreError sqlite_error(sqlite3* db);
// What every connection to a library's bytes gets first: no function run from the schema, no
// statement that corrupts the file, no value larger than kMaxValueBytes.
void harden_connection(sqlite3* db);

// A database reading straight from `bytes`, which `owner` keeps alive for as long as the
// database lives (null when the caller's bytes outlive it by themselves). A WAL-mode file is the
// exception: SQLite cannot read one in memory, so it reads a copy marked as a rollback file.
Result<SqliteDb, CoreError> open_metadata_bytes(std::string_view bytes, std::shared_ptr<const void> owner);
// The same over bytes the database then owns.
Result<SqliteDb, CoreError> open_metadata_bytes(std::string bytes);

// Whether the database reads as a Calibre library: its books table counts. Only such bytes are
// worth keeping, in memory or on disk.
bool books_table_reads(sqlite3* db);
// The same for bytes, opened for the question alone.
bool opens_as_calibre_library(std::string_view bytes);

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

}  // namespace shelvix
