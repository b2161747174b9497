// The chunked read of one whole file over a connected SmbConnection: chunks of at most 1 MiB,
// read one after another, each within its own time limit. Borrows the connection and the
// statistics.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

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
  Result<std::string, std::string> bytes;  // the file's bytes, or a failure text
  // A hot journal beside it before or after the read, or a commit inside it: `bytes` holds
  // no state of the database, only a failure.
  bool changed = false;
  bool log_pending = false;  // a WAL-mode file whose "-wal" holds commits; nothing was read
};

// A SQLite database that others may write, read as one committed state of it: its header, no
// hot "-journal" beside it, its bytes, still no journal, and its header and size again, the
// change counter and the size the same throughout.
asio::awaitable<DatabaseRead> smb_read_database(SmbConnection& connection, std::string_view path,
                                                const SharedFetchStats& stats, std::uint64_t max_bytes);

// Whether `path` is a file with bytes in it: false for a missing or empty one, and when the
// server refuses to tell; the failure text when the connection fails on the network.
asio::awaitable<Result<bool, std::string>> smb_file_has_bytes(SmbConnection& connection, std::string_view path);

}  // namespace shelvix
