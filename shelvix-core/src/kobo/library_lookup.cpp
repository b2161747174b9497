#include "kobo/library_lookup.h"

#include "base/blocking.h"
#include "db/book_lookup.h"
#include "db/memdb.h"
#include "db/metadata_fetch.h"
#include "kobo/open_outcome.h"

namespace shelvix {
namespace {

std::int64_t epub_size_in(std::string_view metadata, std::int64_t book_id) {
  auto db = open_metadata_bytes(metadata);
  if (!db) return kUnknownSize;
  StatementDeadline deadline(db->get());
  const auto epub = book_epub(db->get(), book_id);
  return epub ? epub->size : kUnknownSize;
}

}  // namespace

asio::awaitable<std::int64_t> library_epub_size(LibraryBook book) {
  auto fetching = fetch_metadata_db(std::move(book.location));
  auto fetched = co_await std::move(fetching);
  if (!fetched || fetched->empty()) co_return kUnknownSize;
  // Opening and querying copy the whole database: off the runtime's threads.
  auto lookup = [bytes = std::move(*fetched), id = book.book_id] { return epub_size_in(bytes, id); };
  co_return co_await on_own_thread(std::move(lookup));
}

}  // namespace shelvix
