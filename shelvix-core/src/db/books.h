// The book list, the book count and one book's details, written as reply JSON straight from the
// rows. Borrows: the request's in-memory database and location, the records of records.h.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string_view>

#include "db/json_out.h"
#include "db/records.h"

namespace shelvix {

struct BookListOrder {
  bool descending = false;
  bool by_author = false;
  bool by_date = false;
};

// The statements, as they are run (the benchmark hands them to the sqlite3 tool too).
std::string book_list_sql(bool filtered, BookListOrder order, std::string_view cover_stamp = kCoverStampSql);
extern const std::string_view kBookCountSql, kBookDetailsSql;

// An array of BookListItem; an empty filter lists every book.
Status list_books(sqlite3* db, const LibraryLocation& location, std::string_view filter, BookListOrder order,
                  JsonOut& out);

Result<std::int64_t, CoreError> count_books(sqlite3* db);

// One BookDetails object; false (nothing written) when the book is not there.
Result<bool, CoreError> get_book_details(sqlite3* db, std::int64_t id, JsonOut& out);

}  // namespace shelvix
