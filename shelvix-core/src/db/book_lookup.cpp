/*
 * Reads what the library database records of one book, found by its id, into small result structs.
 * book_epub and book_to_copy take the book's folder from books and pass it to kobo_sync_find_epub,
 * which picks the EPUB row and builds the path. Each function answers with an empty optional
 * instead of an error, so a caller cannot tell a missing book from a statement that failed.
 */
#include "db/book_lookup.h"

#include "base/utf8.h"
#include "db/records.h"

namespace shelvix {

std::optional<LibraryEpub> kobo_sync_find_epub(sqlite3* db, std::int64_t book_id, std::string_view book_path) {
  auto st = Statement::prepare(db, "SELECT name, format, uncompressed_size FROM data WHERE book = ?1");
  if (!st || !st->bind_int(1, book_id)) return std::nullopt;
  while (st->step() == SQLITE_ROW) {
    const auto name = st->text(0);
    const auto format = st->text(1);
    if (!name || !format) return std::nullopt;
    // A value held as text, such as '1200', counts as 0 here, though sqlite3_column_int64 would
    // turn it into 1200.
    const std::int64_t size = sqlite3_column_type(st->get(), 2) == SQLITE_INTEGER ? sqlite3_column_int64(st->get(), 2) : 0;
    if (format->size() == 4 && ascii_lower(*format) == "epub") {
      // The extension is lower case however the row spells the format: folder "Ann/Tales (7)" and
      // name "Tales - Ann" give "Ann/Tales (7)/Tales - Ann.epub".
      return LibraryEpub{std::string(book_path) + "/" + std::string(*name) + ".epub", size};
    }
  }
  return std::nullopt;
}

std::optional<LibraryEpub> book_epub(sqlite3* db, std::int64_t book_id) {
  auto st = Statement::prepare(db, "SELECT path FROM books WHERE id = ?1");
  if (!st || !st->bind_int(1, book_id) || st->step() != SQLITE_ROW) return std::nullopt;
  // SQLite keeps a column's text only until its statement steps again or ends, so the path is used
  // while st still stands on this row.
  const auto path = st->text(0);
  if (!path) return std::nullopt;
  return kobo_sync_find_epub(db, book_id, *path);
}

std::optional<BookToCopy> book_to_copy(sqlite3* db, std::int64_t book_id) {
  // Whatever these columns hold is taken as its text, a NULL as the empty text.
  BookToCopy book;
  // Declared outside the block because the EPUB lookup needs it after the statement that read it
  // is gone.
  std::string path;
  {
    auto st = Statement::prepare(db, "SELECT CAST(path AS TEXT), CAST(title AS TEXT) FROM books WHERE id = ?1");
    if (!st || !st->bind_int(1, book_id) || st->step() != SQLITE_ROW) return std::nullopt;
    path = st->text(0).value_or("");
    book.title = st->text(1).value_or("");
  }
  {
    auto st = Statement::prepare(db,
                                 "SELECT CAST(a.sort AS TEXT), CAST(a.name AS TEXT) FROM authors a "
                                 "JOIN books_authors_link bal ON bal.author = a.id WHERE bal.book = ?1 "
                                 "ORDER BY bal.id LIMIT 1");
    // A book without an author is not copied, whereas book_names returns such a book with an empty
    // author list.
    if (!st || !st->bind_int(1, book_id) || st->step() != SQLITE_ROW) return std::nullopt;
    book.author_sort = st->text(0).value_or("");
    book.author_name = calibre_author_name(st->text(1).value_or(""));
  }
  auto epub = kobo_sync_find_epub(db, book_id, path);
  if (!epub) return std::nullopt;
  book.epub_path = std::move(epub->path);
  return book;
}

std::optional<BookNames> book_names(sqlite3* db, std::int64_t book_id) {
  BookNames names;
  // Kept aside until a series is found: a book with index 1.0 and no series link comes back with
  // neither series nor index.
  std::optional<double> index;
  {
    auto st = Statement::prepare(db, "SELECT CAST(title AS TEXT), series_index FROM books WHERE id = ?1");
    if (!st || !st->bind_int(1, book_id) || st->step() != SQLITE_ROW) return std::nullopt;
    names.title = st->text(0).value_or("");
    const int type = sqlite3_column_type(st->get(), 1);
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) index = sqlite3_column_double(st->get(), 1);
  }
  {
    auto st = Statement::prepare(db,
                                 "SELECT CAST(a.name AS TEXT) FROM authors a JOIN books_authors_link bal "
                                 "ON bal.author = a.id WHERE bal.book = ?1 ORDER BY bal.id");
    if (!st || !st->bind_int(1, book_id)) return std::nullopt;
    while (st->step() == SQLITE_ROW) names.authors.emplace_back(st->text(0).value_or(""));
  }
  {
    auto st = Statement::prepare(db,
                                 "SELECT CAST(s.name AS TEXT) FROM series s JOIN books_series_link bsl "
                                 "ON bsl.series = s.id WHERE bsl.book = ?1 LIMIT 1");
    if (!st || !st->bind_int(1, book_id)) return std::nullopt;
    if (st->step() == SQLITE_ROW) {
      names.series = std::string(st->text(0).value_or(""));
      names.series_index = index;
    }
  }
  return names;
}

}  // namespace shelvix
