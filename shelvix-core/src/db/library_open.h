// How a library request gets its database: the process-wide byte cache (59 s), the fetch on
// the runtime within a time limit with one retry, shared by the requests of one library that
// want it at once, the in-memory open, and the diagnostics of the last load. Owns: the byte
// cache, the fetches under way and the last diagnostics. Borrows: metadata_fetch.h,
// open_metadata_bytes, the runtime.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "db/library_config.h"
#include "db/memdb.h"
#include "db/metadata_fetch.h"

namespace shelvix {

// Where a request's bytes came from: fetched for it, or kept from earlier (the byte cache, or
// the on-disk copy of an SMB library).
enum class BytesFrom { Fetch, Cache, Copy };

struct OpenLibrary {
  SqliteDb db;
  LibraryLocation location;
  BytesFrom from = BytesFrom::Fetch;
  // Said to the user with the answer: the library kept changing, and this is an earlier state
  // of it. Empty for every other answer.
  std::string note;
};

// The request's database, opened in memory, with its location; or the error text to reply with.
// Kept bytes that do not open as a database are forgotten and the library fetched once more.
Result<OpenLibrary, std::string> open_library_cached(const Json& config);

// Forgets the bytes kept for this configuration, in the byte cache and, for an SMB library,
// the on-disk copy: a statement found them malformed, which a library Calibre wrote never is.
// Returns the configuration that fetches the library once more.
Json forget_library_bytes(const Json& config);

struct LoadAttempt {
  Result<std::string, std::string> bytes;  // or the display text of the error, or "timed out"
  FetchStats stats;
  std::uint64_t elapsed_ms = 0;
  MetadataCopyStats copy;
  bool calibre_writing = false;  // failed only because Calibre was writing throughout
  bool copy_while_writing = false;  // the copy answered because Calibre was writing throughout
};

// One fetch within `limit`, half of which it may spend waiting for Calibre to end a write;
// past the limit, a request that is not fresh takes the on-disk copy.
asio::awaitable<LoadAttempt> library_load_with_timeout(LibraryLocation location, bool fresh,
                                                      std::chrono::milliseconds limit);

std::string timeout_message(bool diag, std::uint64_t fetch1_ms, std::uint64_t fetch2_ms, const FetchStats& last);
Json build_fetch_diag(int attempts, std::uint64_t fetch1_ms, std::uint64_t fetch2_ms, const FetchStats& last,
                      const FetchStats& first, const MetadataCopyStats& copy);

void store_last_diag(Json diag);
// Sets "query_ms" in whatever diagnostics are current.
void note_query_ms(std::uint64_t ms);
// A copy of the last diagnostics, or an empty object.
Json last_diag();

inline constexpr std::chrono::seconds kLoadTimeLimit{30};
inline constexpr std::chrono::seconds kCacheMaxAgeSecs{59};

// Seams for tests: shorter limits for the first attempt and the retry, a cache clock moved
// forward, and how many requests wait for a fetch that another request runs.
void set_load_time_limits_for_tests(std::chrono::milliseconds first, std::chrono::milliseconds retry);
void advance_cache_clock_for_tests(std::chrono::nanoseconds by);
std::size_t requests_waiting_for_a_fetch_for_tests();

}  // namespace shelvix
