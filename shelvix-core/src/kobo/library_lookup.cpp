#include "kobo/library_lookup.h"

#include "base/blocking.h"
#include "base/utf8.h"
#include "db/memdb.h"
#include "db/metadata_fetch.h"
#include "db/records.h"
#include "kobo/open_outcome.h"

namespace shelvix {
namespace {

std::optional<std::string> text_column(sqlite3_stmt* st, int column) {
  if (sqlite3_column_type(st, column) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
}

std::optional<std::string> book_path_of(sqlite3* db, std::int64_t book_id) {
  auto st = Statement::prepare(db, "SELECT path FROM books WHERE id = ?1");
  if (!st || !st->bind_int(1, book_id) || st->step() != SQLITE_ROW) return std::nullopt;
  return text_column(st->get(), 0);
}

std::int64_t epub_size_in(std::string_view metadata, std::int64_t book_id) {
  auto db = open_metadata_bytes(metadata);
  if (!db) return kUnknownSize;
  StatementDeadline deadline(db->get());
  const auto path = book_path_of(db->get(), book_id);
  if (!path) return kUnknownSize;
  const auto epub = kobo_sync_find_epub(db->get(), book_id, *path);
  return epub ? epub->size : kUnknownSize;
}

}  // namespace

std::optional<LibraryEpub> kobo_sync_find_epub(sqlite3* db, std::int64_t book_id, std::string_view book_path) {
  auto st = Statement::prepare(db, "SELECT name, format, uncompressed_size FROM data WHERE book = ?1");
  if (!st || !st->bind_int(1, book_id)) return std::nullopt;
  while (st->step() == SQLITE_ROW) {
    const auto name = text_column(st->get(), 0);
    const auto format = text_column(st->get(), 1);
    if (!name || !format) return std::nullopt;
    const std::int64_t size = sqlite3_column_type(st->get(), 2) == SQLITE_INTEGER ? sqlite3_column_int64(st->get(), 2) : 0;
    if (format->size() == 4 && ascii_lower(*format) == "epub") {
      return LibraryEpub{std::string(book_path) + "/" + *name + ".epub", size};
    }
  }
  return std::nullopt;
}

asio::awaitable<std::int64_t> library_epub_size(LibraryBook book) {
  auto fetching = fetch_metadata_db(std::move(book.location));
  auto fetched = co_await std::move(fetching);
  if (!fetched || fetched->empty()) co_return kUnknownSize;
  // Opening and querying copy the whole database: off the runtime's threads.
  auto lookup = [bytes = std::move(*fetched), id = book.book_id] { return epub_size_in(bytes, id); };
  co_return co_await on_own_thread(std::move(lookup));
}

}  // namespace shelvix
