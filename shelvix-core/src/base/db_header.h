// What a reader of a SQLite database file that others may be writing needs to tell whether a
// commit landed while it read: the file change counter of the header, which every commit of a
// rollback-journal database moves, and whether the file is in WAL mode, where commits go to a
// log beside it instead. Both the local read and the SMB fetch of metadata.db use it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shelvix {

// The header's length: a read of the file's first bytes asks for this many.
inline constexpr std::size_t kDbHeaderBytes = 100;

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

// A read of a database that others may write, begun with the header and the size seen before
// the file's bytes were read.
struct DbReadStart {
  std::optional<DbHeader> header;  // nothing: not a database, so there is no commit to miss
  std::uint64_t size = 0;

  // Whether `bytes`, and the header and size seen after them, show the commit seen before:
  // the same counter in all three and the same size throughout.
  bool same_commit(std::string_view bytes, std::string_view header_after, std::uint64_t size_after) const;
};

// Tests stand a writer's commit inside a read with this: it runs once each read of a database
// has its first chunk. An empty function removes it.
void set_db_read_hook_for_tests(std::function<void()> hook);
void run_db_read_hook();

}  // namespace shelvix
