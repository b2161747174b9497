// Whole-file reads from an SMB share through the process-wide connection pool, on the core's
// runtime. Owns: the pool and its connections. Borrows: the caller's statistics record.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "base/guarded.h"
#include "base/result.h"
#include "smb/smb_types.h"

namespace shelvix {

// A fetch's statistics behind a lock, so a caller that stops waiting can still read them.
using SharedFetchStats = std::shared_ptr<Guarded<FetchStats>>;

struct SmbFetch {
  Result<std::string, SmbError> bytes;  // the complete, non-empty file, or the error
  FetchStats stats;                     // final statistics of this fetch
  // Watched as a database: a hot journal before or after the read, or a commit inside it.
  // `bytes` holds no file then.
  bool busy = false;
  // Watched as a database: a WAL-mode file whose log holds commits. `bytes` holds no file.
  bool log_pending = false;
};

// Reads `path` ("/"-separated, relative to the share root) from `share`. Writes what it has
// measured so far into `stats` when one is given. A file larger than `max_bytes` by the size
// the open reports fails as TooLarge ("unusable size N") before any of it is read. A caller
// may abandon the fetch at any await point (terminal cancellation or simply dropping it):
// later fetches are unaffected. With `watch_database` the file is a SQLite database that
// others may write, read as smb_read_database reads it.
asio::awaitable<SmbFetch> smb_fetch_pooled(SmbLogin login, std::string share, std::string path,
                                           SharedFetchStats stats, std::uint64_t max_bytes,
                                           bool watch_database = false);

}  // namespace shelvix
