/*
 * Fetches a library's metadata database into memory, then reads one book's EPUB size and names
 * from it on another thread.
 */
#include "kobo/library_lookup.h"

#include "base/blocking.h"
#include "db/book_lookup.h"
#include "db/memdb.h"
#include "db/metadata_fetch.h"
#include "kobo/open_outcome.h"

namespace shelvix {
namespace {

LibraryBookFacts facts_in(std::string metadata, std::int64_t book_id) {
  LibraryBookFacts facts;
  auto db = open_metadata_bytes(std::move(metadata));
  if (!db) return facts;
  // Stays in scope across both queries below, so it has to be declared before them.
  StatementDeadline deadline(db->get());
  // A book without an EPUB keeps kUnknownSize, and its names are still looked up.
  if (const auto epub = book_epub(db->get(), book_id)) facts.epub_size = epub->size;
  facts.names = book_names(db->get(), book_id);
  return facts;
}

}  // namespace

asio::awaitable<LibraryBookFacts> library_book_facts(LibraryBook book) {
  auto fetching = fetch_metadata_db(std::move(book.location));
  auto fetched = co_await std::move(fetching);
  // A failed or empty fetch yields the default facts, not an error.
  if (!fetched || fetched->empty()) co_return LibraryBookFacts{};
  // A query on a crafted database may run to its deadline: off the runtime's threads.
  auto lookup = [bytes = std::move(*fetched), id = book.book_id]() mutable { return facts_in(std::move(bytes), id); };
  co_return co_await on_own_thread(std::move(lookup));
}

}  // namespace shelvix
