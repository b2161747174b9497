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
struct DbReadStart {
  DbLook look;
  std::optional<DbHeader> header;  // nothing: not a database, so there is no counter to watch

  // Whether `files` are one state of the database: its files looked the same after the read as
  // before it (none appeared, went or was written), each was read at the size it had, the log's
  // header read after is the one read with it, and the change counter was the same in the
  // header before, in the bytes and in the header after.
  bool one_state(const DbFiles& files, const DbLook& after, std::string_view header_after,
                 std::string_view log_header_after) const;
};

// Tests stand a writer's commit inside a read with this: it runs once each read of a database
// file has its first chunk. An empty function removes it.
void set_db_read_hook_for_tests(std::function<void()> hook);
void run_db_read_hook();

}  // namespace shelvix
