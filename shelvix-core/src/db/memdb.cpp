#include "db/memdb.h"

#include "db/collation.h"

namespace shelvix {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

int compare_ascii_nocase(void*, int n1, const void* a, int n2, const void* b) {
  const int c = sqlite3_strnicmp(static_cast<const char*>(a), static_cast<const char*>(b), n1 < n2 ? n1 : n2);
  return c ? c : n1 - n2;
}

// Calibre's indexes use collations only Calibre registers, and SQLite wants one as soon as its
// planner picks such an index, even to count rows. No statement of ours orders or compares by
// them, so an ASCII case-insensitive stand-in serves.
void stand_in_collation(void*, sqlite3* db, int, const char* name) {
  sqlite3_create_collation(db, name, SQLITE_UTF8, nullptr, compare_ascii_nocase);
}

// Every collation and SQL function the library statements may call, on each new connection.
void add_collations_and_functions(sqlite3* db) {
  sqlite3_collation_needed(db, nullptr, stand_in_collation);
  register_calibre_order(db);
}

// Header bytes 18 and 19 are the file format's write and read versions; 2 is WAL.
bool wal_header(std::string_view bytes) { return bytes.size() > 19 && (bytes[18] == 2 || bytes[19] == 2); }

}  // namespace

// The library file comes from a folder or share others can write: a crafted schema must not
// run functions through views or triggers, nor let a statement corrupt the database.
void harden_connection(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
}

CoreError sqlite_error(sqlite3* db) {
  CoreError error = CoreError::unreadable(db ? sqlite3_errmsg(db) : "out of memory");
  const int code = db ? sqlite3_errcode(db) & 0xff : SQLITE_NOMEM;
  error.malformed = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
  return error;
}

StatementDeadline::StatementDeadline(sqlite3* db, std::chrono::steady_clock::duration limit)
    : db_(db), deadline_(std::chrono::steady_clock::now() + limit) {
  // Asked every few thousand virtual machine steps: a clock read each time costs nothing.
  sqlite3_progress_handler(
      db_, 4096,
      [](void* at) { return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(at) ? 1 : 0; },
      &deadline_);
}

StatementDeadline::~StatementDeadline() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

Result<SqliteDb, CoreError> open_metadata_bytes(std::string_view bytes, std::shared_ptr<const void> owner) {
  if (bytes.empty()) return fail(CoreError::empty({}));
  if (bytes.size() > kMaxMetadataBytes) return fail(CoreError::unreadable("unusable size " + std::to_string(bytes.size())));
  if (wal_header(bytes)) {
    // SQLite would look for the write-ahead log beside a file that has none.
    auto copy = std::make_shared<std::string>(bytes);
    (*copy)[18] = (*copy)[19] = 1;
    bytes = *copy;
    owner = std::move(copy);
  }

  sqlite3* raw = nullptr;
  const int rc_open = sqlite3_open_v2(":memory:", &raw, kOpenFlags, nullptr);
  SqliteDb db(raw, SqliteCloser{std::move(owner)});
  if (rc_open != SQLITE_OK) return fail(sqlite_error(db.get()));
  harden_connection(db.get());
  add_collations_and_functions(db.get());

  // Read-only, and without FREEONCLOSE: SQLite neither writes nor frees the caller's bytes.
  auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
  const auto len = static_cast<sqlite3_int64>(bytes.size());
  if (sqlite3_deserialize(db.get(), "main", data, len, len, SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
    return fail(sqlite_error(db.get()));
  }
  // Pages are then read where they lie rather than copied into SQLite's page cache, a few
  // megabytes that a list of 100,000 books would churn through again and again.
  const std::string map_all = "PRAGMA main.mmap_size=" + std::to_string(bytes.size());
  if (sqlite3_exec(db.get(), map_all.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(sqlite_error(db.get()));
  }
  // Reads the header as the first statement would, without the schema: bytes that are no
  // database fail here with the text the user has always been shown for them.
  if (sqlite3_exec(db.get(), "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(sqlite_error(db.get()));
  }
  return db;
}

bool books_table_reads(sqlite3* db) {
  // A count takes milliseconds on any real library; a crafted "books" view gets no longer.
  StatementDeadline limit(db, std::chrono::seconds(2));
  return sqlite3_exec(db, "SELECT count(*) FROM books", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool opens_as_calibre_library(std::string_view bytes) {
  auto db = open_metadata_bytes(bytes, nullptr);
  return db && books_table_reads(db->get());
}

Result<SqliteDb, CoreError> open_metadata_bytes(std::string bytes) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  const std::string_view view = *owned;
  return open_metadata_bytes(view, std::move(owned));
}

}  // namespace shelvix
