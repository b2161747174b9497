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
  // Watched as a database: the rollback journal and the WAL log read with the file, as one
  // state of the three; empty for one that was not there or held nothing.
  std::string journal, log;
  // Watched as a database: something of its files changed while they were read. `bytes` holds
  // no file then.
  bool busy = false;
};

// Reads `path` ("/"-separated, relative to the share root) from `share`. Writes what it has
// measured so far into `stats` when one is given. A file larger than `max_bytes` by the size
// the open reports fails as TooLarge ("unusable size N") before any of it is read. A caller
// may abandon the fetch at any await point (terminal cancellation or simply dropping it):
// later fetches are unaffected. With `watch_database` the file is a SQLite database that
// others may write, read with its journal and log as smb_read_database reads them.
asio::awaitable<SmbFetch> smb_fetch_pooled(SmbLogin login, std::string share, std::string path,
                                           SharedFetchStats stats, std::uint64_t max_bytes,
                                           bool watch_database = false);

}  // namespace shelvix
