// The bytes of one request's metadata.db: read from a local folder, or for an SMB library taken
// from the on-disk copy of the last fetch or fetched and kept as the new copy. No time limit,
// retry or memory cache here (library_open.h adds those). Borrows: smb_fetch_pooled, data_dir.h.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "db/core_error.h"
#include "db/data_dir.h"
#include "db/library_config.h"
#include "smb/smb_fetch.h"

namespace shelvix {

struct MetadataCopyStats {
  std::uint64_t copy_ms = 0;
  std::uint64_t copy_age_secs = 0;
  bool copy_hit = false;    // the copy answered instead of a fetch
  bool copy_stale = false;  // the copy answered because the fetch failed
};

inline constexpr const char* kCalibreWriting = "Calibre is writing the library \u2014 try again in a moment";

struct FetchedBytes {
  Result<std::string, CoreError> result;
  FetchStats stats;
  // Something of metadata.db, its journal or its log changed while they were read: the bytes
  // may mix pages of two states of the library, and are not to be used.
  bool calibre_writing = false;
};

struct LoadedMetadata {
  Result<std::string, CoreError> result;
  MetadataCopyStats copy;
  FetchStats fetch;
  bool calibre_writing = false;  // the result is kCalibreWriting: no unwritten bytes were had
  bool copy_while_writing = false;  // the copy answered because Calibre kept writing
};

// The request's library, honouring the copy policy (a request that is not fresh is answered by
// the copy of its own share when there is one). Bytes read while Calibre writes are read
// again for up to `patience`; then the copy answers, fresh or not, or kCalibreWriting.
asio::awaitable<LoadedMetadata> load_library_metadata(LibraryLocation location, bool fresh, SharedFetchStats stats,
                                                      std::chrono::milliseconds patience);

// One fetch, without the copy: the local file, or the file on the share. Watched, metadata.db is
// read with its journal and its log (locally under SQLite's own shared lock where it can be
// had), and counts only when they held one state of the library while it ran (else it is
// calibre_writing; base/db_header.h says how that is told); the bytes are then the database
// SQLite itself makes of them (db/recovery.h): a hot journal rolled back, a log's commits applied.
asio::awaitable<FetchedBytes> db_fetch_timed(LibraryLocation location, SharedFetchStats stats, bool watch = false);

inline constexpr std::chrono::seconds kLookupPatience{15};
// A watched fetch for callers that keep no statistics (the Kobo hand-off), read again while
// Calibre writes for a while before it fails with kCalibreWriting.
asio::awaitable<Result<std::string, CoreError>> fetch_metadata_db(LibraryLocation location);

Result<std::string, CoreError> read_local_metadata_db(const std::string& folder);

// Called before every local read of metadata.db: a test stands in a dead mount with it, which
// a real file cannot be made to be. An empty function removes it.
void set_local_read_gate_for_tests(std::function<void()> gate);

// The on-disk copy kept for this location, if there is one that opens as a Calibre library:
// for an SMB library only the copy fetched from the same host, share and path, since one file
// serves every share.
std::optional<MetadataCopy> read_copy_for(const LibraryLocation& location);

// Replaces the SMB copy and records the source it came from (host, share, path; no login).
// Only bytes read as one committed state of the library are written here.
void write_copy_for(const SmbSource& source, std::string_view bytes);

// Removes this location's SMB copy, whose bytes turned out to be malformed.
void forget_copy_for(const LibraryLocation& location);

}  // namespace shelvix
