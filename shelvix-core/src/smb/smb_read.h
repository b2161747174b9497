// The chunked read of one whole file over a connected SmbConnection: chunks of at most 1 MiB,
// read one after another, each within its own time limit. Borrows the connection and the
// statistics.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/db_header.h"
#include "base/result.h"
#include "smb/smb_connection.h"
#include "smb/smb_fetch.h"

namespace shelvix {

// The pieces of 1 MiB that cover `size`, a last partial piece counting as one.
std::uint64_t smb_chunk_count(std::uint64_t size);

// Begins the failure text of a file larger than the caller's cap: "unusable size N".
inline constexpr std::string_view kSmbTooLarge = "unusable size ";

// The file's bytes (empty for an empty file), or a failure text; never part of a file.
asio::awaitable<Result<std::string, std::string>> smb_read_file_chunked(SmbConnection& connection,
                                                                        std::string_view path,
                                                                        const SharedFetchStats& stats,
                                                                        std::uint64_t max_bytes);

struct DatabaseRead {
  Result<DbFiles, std::string> files;  // the bytes of the database and beside it, or a failure text
  // Something of the database's files changed while they were read: `files` holds a failure.
  bool changed = false;
};

// A SQLite database that others may write, read as one state of its files, without a lock (SMB
// has none that SQLite's writers would respect): the header with its change counter, how the
// file, its "-journal" and its "-wal" look, the log and the journal that hold bytes, the file
// (its header first and again after it, the journal looked at after each chunk), the log's
// header again, how the three look after, and the header once more. The read counts only when
// nothing of them changed meanwhile (DbReadStart::one_state); a file that shrank while read is a
// change too. The times the server tells are fresh only while no file of the connection is
// open, so every file is closed before each look.
asio::awaitable<DatabaseRead> smb_read_database(SmbConnection& connection, std::string_view path,
                                                const SharedFetchStats& stats, std::uint64_t max_bytes);

}  // namespace shelvix
