// What the hand-off reads of a Calibre library: the EPUB's size for a book the device does not
// have. Borrows: the db module's fetch, open and book lookup.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>

#include "db/library_config.h"

namespace shelvix {

// A book of a library, as a request names it.
struct LibraryBook {
  LibraryLocation location;
  std::int64_t book_id = 0;
};

// The EPUB's recorded size, read fresh from the library (no cache, no kept copy); -1 when any
// step fails or the book has no EPUB.
asio::awaitable<std::int64_t> library_epub_size(LibraryBook book);

}  // namespace shelvix
