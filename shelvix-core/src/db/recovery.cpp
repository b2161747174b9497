#include "db/recovery.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/db_header.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/private_folder.h"
#include "base/unique_fd.h"
#include "db/memdb.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

// A journal names its super-journal at its end, and SQLite would look that name up on this
// machine, and might delete the file it names. Without the name the journal rolls back on its
// own, to the state before its transaction: committed, whatever became of the others.
void forget_super_journal(std::string& journal) {
  constexpr std::size_t kRecordEnd = 16;  // the name's length, its checksum, then the magic
  if (journal.size() < kRecordEnd) return;
  char* magic = journal.data() + journal.size() - kJournalMagic.size();
  if (std::memcmp(magic, kJournalMagic.data(), kJournalMagic.size()) == 0) std::fill_n(magic, kJournalMagic.size(), '\0');
}

// What the private copies are called and may hold: the library's three files and the log's index.
constexpr std::string_view kCopyNames[] = {"metadata.db", "metadata.db-journal", "metadata.db-wal", "metadata.db-shm"};
constexpr PrivateFolderKind kCopyFolders{"shelvix-meta", kCopyNames};

// The temporary folder, named as std::filesystem::temp_directory_path finds it, also where that
// fails: the sentence of a folder that is not there names it too.
fs::path temp_folder() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* dir = std::getenv(name);
    if (dir && *dir) return dir;
  }
  return "/tmp";
}

// About the most the recovery of `files` keeps in the temporary folder at once: the three files
// and what SQLite adds to them there. Applying a log grows the file by at most the log's size,
// and its index lies beside it (8 bytes a frame of at least 536 bytes, in 32 KB pieces). Rolling
// a journal back writes over pages the file has (SQLite cuts a file short only once its journal
// is done with).
std::uint64_t room_needed(const DbFiles& files) {
  const std::uint64_t room = files.file.size() + files.journal.size() + files.log.size();
  return files.log.empty() ? room : room + files.log.size() + files.log.size() / 64 + (64 << 10);
}

// The recovery of a sound library failed in the temporary folder `folder`, by the system's error
// `err`.
CoreError temp_folder_failed(const fs::path& folder, std::uint64_t room, int err) {
  const bool full = err == ENOSPC || err == EDQUOT;
  return CoreError::temp_folder(folder.string(), room, full ? std::string() : std::strerror(err ? err : EIO));
}

// SQLite's failure on a sound library, without the engine's own words.
CoreError engine_stopped(int code, const fs::path& folder) {
  return CoreError::other("The library could not be read as Calibre left it: SQLite stopped with error " +
                          std::to_string(code) + " on its copy in the temporary folder " + folder.string() + ".");
}

// The same for SQLite's failure on the private copy. Every file it opens, reads or writes there
// is in the temporary folder, so a failure to, or a lack of room, is that folder's. Bytes it
// finds malformed are the library's own, as any read of them says. Nothing else says the
// engine's own words: the library may well be sound.
CoreError recovery_failed(sqlite3* db, const fs::path& folder, std::uint64_t room) {
  const int code = sqlite3_errcode(db) & 0xff;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return sqlite_error(db);
  if (code == SQLITE_FULL) return temp_folder_failed(folder, room, ENOSPC);
  const int err = sqlite3_system_errno(db);
  if (code == SQLITE_IOERR || code == SQLITE_CANTOPEN || code == SQLITE_READONLY || (code == SQLITE_OK && err)) {
    return temp_folder_failed(folder, room, err);
  }
  return engine_stopped(sqlite3_extended_errcode(db), folder);
}

// 0, or the error that kept `bytes` from being written whole into a new file at `path`.
int write_new(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || !write_all(fd.get(), bytes)) return errno ? errno : EIO;
  return ::close(fd.release()) == 0 ? 0 : errno;
}

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

}  // namespace

bool needs_recovery(const DbFiles& files) {
  // SQLite skips a journal whose first byte is 0: one kept after its commit, its header zeroed.
  return (!files.journal.empty() && files.journal[0] != '\0') || !files.log.empty();
}

Result<std::string, CoreError> recovered_database(DbFiles files) {
  if (!needs_recovery(files)) return std::move(files.file);
  const fs::path temp = temp_folder();
  const std::uint64_t room = room_needed(files);
  // What processes that ended in a recovery left goes first: each folder holds a whole library.
  sweep_private_folders(temp, kCopyFolders);
  auto folder = PrivateFolder::make(temp, kCopyFolders);
  if (!folder) return fail(temp_folder_failed(temp, room, folder.error()));
  const fs::path db_path = folder->path() / "metadata.db";
  forget_super_journal(files.journal);
  const std::pair<fs::path, std::string_view> copies[] = {
      {db_path, files.file}, {db_journal_path(db_path.string()), files.journal}, {db_log_path(db_path.string()), files.log}};
  for (const auto& [path, bytes] : copies) {
    if (bytes.empty()) continue;
    if (const int err = write_new(path, bytes)) return fail(temp_folder_failed(temp, room, err));
  }
  const bool with_log = !files.log.empty();
  files = {};  // on disk now: the bytes read back take their place
  {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, Closer> db(raw);
    if (!db) return fail(engine_stopped(SQLITE_NOMEM, temp));
    if (opened != SQLITE_OK) return fail(recovery_failed(db.get(), temp, room));
    harden_connection(db.get());
    // The private copy need not survive a crash. The first read rolls a hot journal back, and
    // applies a log (SQLite rebuilds the log's index); the switch to a rollback journal then
    // copies the log's commits into the file and removes the log.
    if (sqlite3_exec(db.get(), "PRAGMA synchronous=OFF; PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail(recovery_failed(db.get(), temp, room));
    }
    if (with_log) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db.get(), "PRAGMA journal_mode=DELETE", -1, &st, nullptr) != SQLITE_OK) {
        return fail(recovery_failed(db.get(), temp, room));
      }
      const unsigned char* mode = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_text(st, 0) : nullptr;
      const bool switched = mode && std::string_view(reinterpret_cast<const char*>(mode)) == "delete";
      sqlite3_finalize(st);
      if (!switched) return fail(recovery_failed(db.get(), temp, room));
    }
  }
  auto bytes = read_regular_file(db_path, kMaxMetadataBytes, FileOwner::Core);
  if (!bytes && bytes.error().kind == ReadFailure::Kind::TooLarge) return fail(CoreError::unreadable(bytes.error().text()));
  if (!bytes) return fail(temp_folder_failed(temp, room, bytes.error().err));
  return std::move(*bytes);
}

}  // namespace shelvix
