#include "db/memdb.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/file_write.h"

namespace shelvix {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

std::atomic<std::uint64_t> temp_db_counter{0};
thread_local MemdbTrace trace;

std::string temp_name(std::uint64_t n) {
  return "shelvix-meta-" + temp_name_part(n) + ".db";
}

// Creates the file exclusively, mode 0600, so a name planted in the shared folder is never
// followed or reused: on a clash the next counter value is tried.
Result<std::string, CoreError> write_temp(std::string_view bytes) {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(CoreError::unreadable("temp write: " + ec.message()));
  for (;;) {
    const std::uint64_t n = temp_db_counter.fetch_add(1);
    std::string path = (dir / temp_name(n)).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(CoreError::unreadable(std::string("temp write: ") + std::strerror(errno)));
    }
    trace.counter = n;
    trace.temp_path = path;
    int err = write_all(fd, bytes) ? 0 : errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      ::unlink(path.c_str());
      return fail(CoreError::unreadable(std::string("temp write: ") + std::strerror(err)));
    }
    return path;
  }
}

// The library file comes from a folder or share others can write: a crafted schema must not
// run functions through views or triggers, nor let a statement corrupt the copy.
void harden(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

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

}  // namespace

CoreError sqlite_error(sqlite3* db, std::string_view prefix) {
  std::string msg(prefix);
  msg += db ? sqlite3_errmsg(db) : "out of memory";
  return CoreError::unreadable(std::move(msg));
}

const MemdbTrace& last_memdb_trace() { return trace; }

StatementDeadline::StatementDeadline(sqlite3* db, std::chrono::steady_clock::duration limit)
    : db_(db), deadline_(std::chrono::steady_clock::now() + limit) {
  // Asked every few thousand virtual machine steps: a clock read each time costs nothing.
  sqlite3_progress_handler(
      db_, 4096,
      [](void* at) { return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(at) ? 1 : 0; },
      &deadline_);
}

StatementDeadline::~StatementDeadline() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

Result<SqliteDb, CoreError> open_metadata_bytes(std::string_view bytes) {
  trace = {};
  if (bytes.empty()) return fail(CoreError::not_found({}, "empty file"));
  if (bytes.size() > kMaxMetadataBytes) return fail(CoreError::unreadable("unusable size " + std::to_string(bytes.size())));

  auto path = write_temp(bytes);
  if (!path) return fail(std::move(path.error()));

  sqlite3* raw_file = nullptr;
  const int rc_file = sqlite3_open_v2(path->c_str(), &raw_file, kOpenFlags, nullptr);
  SqliteDb file(raw_file);
  auto finish = [&](auto result) {
    file.reset();  // close before unlinking
    ::unlink(path->c_str());
    for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((*path + suffix).c_str());
    return result;
  };
  using Out = Result<SqliteDb, CoreError>;
  if (rc_file != SQLITE_OK) return finish(Out(fail(sqlite_error(file.get(), "open: "))));
  harden(file.get());

  sqlite3* raw_mem = nullptr;
  const int rc_mem = sqlite3_open_v2(":memory:", &raw_mem, kOpenFlags, nullptr);
  SqliteDb mem(raw_mem);
  if (rc_mem != SQLITE_OK) return finish(Out(fail(sqlite_error(mem.get(), "memory open: "))));
  harden(mem.get());
  sqlite3_collation_needed(mem.get(), nullptr, stand_in_collation);

  sqlite3_backup* backup = sqlite3_backup_init(mem.get(), "main", file.get(), "main");
  if (!backup) return finish(Out(fail(sqlite_error(mem.get(), "backup init: "))));
  int rc;
  for (;;) {
    rc = sqlite3_backup_step(backup, kBackupPagesPerStep);
    ++trace.steps;
    if (rc == SQLITE_OK) continue;
    // The source is our own private copy: only a busy or locked step is worth waiting for.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      ++trace.pauses;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    break;
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    // The step's error is reported on the destination connection.
    std::string msg = sqlite3_errstr(rc);
    if (sqlite3_errcode(mem.get()) != SQLITE_OK) msg = sqlite3_errmsg(mem.get());
    return finish(Out(fail(CoreError::unreadable("backup: " + msg))));
  }
  return finish(Out(std::move(mem)));
}

}  // namespace shelvix
