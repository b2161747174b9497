// Advanced search: a query with an optional field prefix, filters and a range of years, as one
// statement whose values are all bound as positional parameters. Borrows: the request's
// in-memory database and location, the records of records.h.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "db/json_out.h"
#include "db/records.h"

namespace shelvix {

struct SearchParams {
  std::string query, title, author, series, tag, publisher, date_from, date_to;
  bool sort_descending = false;
  // The tag filter names one tag whole (a drill into it), not a part of a name.
  bool tag_exact = false;
};

// Members of the wrong type, and any value that is not an object, read as the defaults.
SearchParams read_search_params(const Json& params);

// Where a test reads its column: a book is found when one of its author and series rows
// passes, and its tags, publishers and comments pass when any of them does.
enum class SearchSource : std::uint8_t { Book, Author, Series, Tags, Publishers, Comments };

// "<column> LIKE ?" or the like, with "?" placeholders.
struct SearchTest {
  std::string sql;
  SearchSource source = SearchSource::Book;
};
// A condition holds when any of its tests does.
using SearchCondition = std::vector<SearchTest>;

// The condition as one test over the book's joined rows: "a LIKE ?", or "(a LIKE ? OR b LIKE ?)".
std::string joined_text(const SearchCondition& condition);

// The WHERE conditions, their parameters in placeholder order, and the ORDER BY text.
struct SearchStatement {
  std::vector<SearchCondition> conditions;
  std::vector<std::string> params;
  std::string order;
  // The statement, its placeholders numbered in the order of `params`. The authors, series,
  // tags, publishers and comments that pass are looked up once rather than tested on every
  // joined row (tags, publishers and comments are not joined at all); it finds the books the
  // joins would, and lists each once, as a drill-down lists it (its first author and series).
  std::string sql(std::string_view cover_stamp = kCoverStampSql) const;
};

void add_like_condition(SearchStatement& s, std::string_view column, std::string_view value);
SearchStatement build_search(const SearchParams& p);

// An array of SearchHit.
Status search_books(sqlite3* db, const LibraryLocation& location, const SearchParams& p, JsonOut& out);

}  // namespace shelvix
