// Advanced search: a query with an optional field prefix, filters and a range of years, as one
// statement whose values are all bound as positional parameters. Borrows: the request's
// in-memory database and location, the records of records.h.
#pragma once

#include <sqlite3.h>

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
};

// Members of the wrong type, and any value that is not an object, read as the defaults.
SearchParams read_search_params(const Json& params);

// The WHERE conditions (with "?" placeholders), their parameters in placeholder order, and the
// ORDER BY text.
struct SearchStatement {
  std::vector<std::string> conditions;
  std::vector<std::string> params;
  std::string order;
  std::string sql(std::string_view cover_stamp = kCoverStampSql) const;
};

void add_like_condition(SearchStatement& s, std::string_view column, std::string_view value);
SearchStatement build_search(const SearchParams& p);

// An array of SearchHit.
Status search_books(sqlite3* db, const LibraryLocation& location, const SearchParams& p, JsonOut& out);

}  // namespace shelvix
