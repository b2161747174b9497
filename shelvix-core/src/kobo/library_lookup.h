// What the hand-off reads of a Calibre library: a book's EPUB entry in the data table, and the
// EPUB's size for a book the device does not have. Borrows: the db module's fetch and open.
#pragma once

#include <sqlite3.h>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/library_config.h"

namespace shelvix {

// A book of a library, as a request names it.
struct LibraryBook {
  LibraryLocation location;
  std::int64_t book_id = 0;
};

struct LibraryEpub {
  std::string path;       // "<books.path>/<name>.epub", relative to the library folder
  std::int64_t size = 0;  // the recorded size; 0 when none is recorded
};

// The first data row of the book whose format is "epub" (ASCII case ignored), in the order the
// database gives them.
std::optional<LibraryEpub> kobo_sync_find_epub(sqlite3* db, std::int64_t book_id, std::string_view book_path);

// The EPUB's recorded size, read fresh from the library (no cache, no kept copy); -1 when any
// step fails or the book has no EPUB.
asio::awaitable<std::int64_t> library_epub_size(LibraryBook book);

}  // namespace shelvix
