// What the hand-off reads of a Calibre library: the EPUB's size for a book the device does not
// have, and the names a file found on the device must be named by. Borrows: the db module's
// fetch, open and book lookup.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "db/book_lookup.h"
#include "db/library_config.h"
#include "kobo/open_outcome.h"

namespace shelvix {

// A book of a library, as a request names it.
struct LibraryBook {
  LibraryLocation location;
  std::int64_t book_id = 0;
};

// What one read of the library tells of a book, fresh (no cache, no kept copy).
struct LibraryBookFacts {
  std::int64_t epub_size = kUnknownSize;  // recorded; unknown when any step fails or there is no EPUB
  std::optional<BookNames> names;         // nothing when the book cannot be read
};
asio::awaitable<LibraryBookFacts> library_book_facts(LibraryBook book);

}  // namespace shelvix
