// The library side of copying a book to the Kobo: the book's title, author and EPUB read fresh
// from the library (no cache of library loads, no kept copy of metadata.db), the EPUB from the
// local folder (never from outside it) or from the library's own SMB share only.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "base/result.h"
#include "db/library_config.h"

namespace shelvix {

// An EPUB larger than this is not copied: the whole book is held in memory during the copy.
inline constexpr std::uint64_t kMaxSyncEpubBytes = 2ull << 30;

struct SyncBook {
  std::string epub;  // the file's bytes, exactly as stored
  std::string dest;  // the book's predicted path on the device
};

// Why a copy stops before the launch.
struct SyncError {
  enum class Kind { NoEpub, EmptyEpub, StorageFull, CopyInProgress, OtherFileOnDevice, Other };
  Kind kind = Kind::Other;
  std::string text;  // Other: what failed; OtherFileOnDevice: the destination

  static SyncError other(std::string text) { return {Kind::Other, std::move(text)}; }
};

// The text the user sees; an Other text is cut to 300 characters.
std::string sync_failed_message(const SyncError& error);

asio::awaitable<Result<SyncBook, SyncError>> load_sync_book(LibraryLocation library, std::int64_t book_id);

// A local library's file at `path` (absolute, as the database led to it), read only when it
// resolves, after links and "..", to a regular file inside `library_folder`.
Result<std::string, SyncError> read_local_epub(const std::string& library_folder, const std::string& path);

}  // namespace shelvix
