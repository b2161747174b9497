// What a reader of a SQLite database that others may be writing needs to take one state of it:
// the files that make it (the database, and beside it the rollback journal or the WAL log), how
// each looked before and after the read, and the file change counter of the header, which every
// commit of a rollback-journal database moves. The read counts only when none of it changed
// while it ran; SQLite's own recovery then makes the database of the files taken (db/recovery.h).
// Both the local read and the SMB fetch of metadata.db use it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shelvix {

// The header's length: a read of the file's first bytes asks for this many.
inline constexpr std::size_t kDbHeaderBytes = 100;
// A WAL log's header: its salts and checkpoint sequence change whenever the log restarts.
inline constexpr std::size_t kLogHeaderBytes = 32;
// A rollback journal's magic: it begins the header of a journal a transaction stands on, and
// ends one that names a super-journal (a transaction over several databases).
inline constexpr std::string_view kJournalMagic{"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8};

struct DbHeader {
  std::uint32_t change_counter = 0;
  bool wal = false;  // write or read version 2: the database's latest commits may be in "-wal"
};

// Beside a database at `path`: the rollback journal, which while it holds bytes means the file
// may hold pages of a transaction not yet committed, and the WAL log, which keeps the latest
// commits until they are copied into the file.
inline std::string db_journal_path(std::string_view path) { return std::string(path) + "-journal"; }
inline std::string db_log_path(std::string_view path) { return std::string(path) + "-wal"; }

// The header at the start of `bytes`, or nothing when they do not begin with one.
std::optional<DbHeader> parse_db_header(std::string_view bytes);

// How one file looked: a write moves its size or its times (locally in nanoseconds, over SMB the
// server's last-write and change times in units of 100 ns); `id` tells a file put in its place
// (locally its device and inode; 0 where it cannot be told).
struct FileLook {
  bool exists = false;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t device = 0, id = 0;
  bool operator==(const FileLook&) const = default;
  // A journal or a log worth reading: one that holds bytes.
  bool has_bytes() const { return exists && size > 0; }
};

struct DbLook {
  FileLook file, journal, log;
  bool operator==(const DbLook&) const = default;
};

// The bytes taken of a database's files; a journal or log that was not there, or held nothing,
// is empty.
struct DbFiles {
  std::string file, journal, log;
};

// A read of a database that others may write: how its files looked and the header it had before
// any of their bytes were read.
//
// Held under SQLite's own shared lock (sqlite_lock.h), no writer writes the file while it is
// read, so the file is a committed state whatever its journal holds (that journal is a live
// writer's, or hot and rolled back); only a WAL log's checkpoint can write the file then, and
// the log's look and header tell one.
//
// Without the lock (over SMB, on a filesystem that takes no locks, or while a writer holds its
// exclusive lock) nothing here trusts a time: a rollback commit writes page 1, with its change
// counter, first and only while its journal stands, and a spilled page is written only while the
// journal stands; so the counter is read before the first look and again after the last, and the
// journal is looked at between the file's chunks. A commit inside the read then moves the counter
// or leaves its journal in a look; and since a page is written into the file only once its
// original is in the journal, a spill inside the read leaves its journal in a look, or writes only
// pages whose originals the journal read holds, or grows the journal. What this
// cannot see: a transaction that both begins and rolls back within the read of one chunk, and, in
// a journal kept between transactions (PERSIST, which Calibre does not use), one that spills and
// rolls back without growing it. Sizes and times are compared too, as extra guards.
struct DbReadStart {
  DbLook look;
  std::optional<DbHeader> header;  // nothing: not a database, so there is no counter to watch
  bool locked = false;             // SQLite's shared lock was held from before the first look
  // Without the lock: the header read before the first look.
  std::optional<DbHeader> first_header;

  // Whether `files` are one state of the database: its files looked the same after the read as
  // before it (none appeared, went or was written; under the lock the journal does not count),
  // each was read at the size it had, the log's header read after is the one read with it, and
  // the change counter was the same in every header read and in the bytes.
  bool one_state(const DbFiles& files, const DbLook& after, std::string_view header_after,
                 std::string_view log_header_after, std::string_view header_last = {}) const;
  // Whether the journal, looked at between two chunks of the file, stands as it did before the
  // read: there or not, at the same size. Times are not compared: over SMB they are not fresh
  // while the file is open.
  bool journal_stands(const FileLook& now) const {
    return now.exists == look.journal.exists && now.size == look.journal.size;
  }
};

// The super-journal a rollback journal names at its end (a transaction over several databases),
// or nothing: SQLite's rule, the name counting only with its length, checksum and magic right.
std::optional<std::string> super_journal_name(std::string_view journal);

// The points of a read of a database, in their order, at which a test may stand a writer's step.
enum class DbReadPoint {
  Start,        // before anything: before the lock or the first header
  Looked,       // the files have been looked at
  Beside,       // the log and the journal have been read
  FirstChunk,   // the database file's first chunk is in
  FileRead,     // the whole database file is in
  LookedAfter,  // the files have been looked at again
};

// Tests stand a writer's step inside a read with these: the hook runs at each point of each read
// (`locked`: under SQLite's shared lock); the plain one once the file's first chunk is in. An
// empty function removes either.
void set_db_read_point_hook_for_tests(std::function<void(DbReadPoint, bool locked)> hook);
void set_db_read_hook_for_tests(std::function<void()> hook);
void run_db_read_hook(DbReadPoint point, bool locked);

}  // namespace shelvix
