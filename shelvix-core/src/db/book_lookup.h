// What opening and copying a book on a Kobo read of one book of a library: its EPUB entry in
// the data table, the title and first author the copy names the file by, and the names a file
// found on the device must be named by. Borrows: an open database (memdb.h) and the
// statements of records.h.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shelvix {

struct LibraryEpub {
  std::string path;       // "<books.path>/<name>.epub", relative to the library folder
  std::int64_t size = 0;  // the recorded size; 0 when none is recorded
};

// The first data row of the book whose format is "epub" (ASCII case ignored), in the order the
// database gives them.
std::optional<LibraryEpub> kobo_sync_find_epub(sqlite3* db, std::int64_t book_id, std::string_view book_path);

// The book's EPUB, found from its folder; nothing when the book or its EPUB is not there.
std::optional<LibraryEpub> book_epub(sqlite3* db, std::int64_t book_id);

struct BookToCopy {
  std::string title, author_sort;  // as the database holds them
  std::string author_name;         // as Calibre shows it
  std::string epub_path;           // relative to the library
};
// The book, its first author (in the order of the book's links) and its EPUB; nothing when any
// of them is not there.
std::optional<BookToCopy> book_to_copy(sqlite3* db, std::int64_t book_id);

// The texts a book is known by: its title, every author, and its series with its index.
struct BookNames {
  std::string title;
  std::vector<std::string> authors;
  std::optional<std::string> series;
  std::optional<double> series_index;  // only with a series
};
// Nothing when the book is not there.
std::optional<BookNames> book_names(sqlite3* db, std::int64_t book_id);

}  // namespace shelvix
