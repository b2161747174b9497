// Titles, authors, series and tags in the order of Calibre's library view: ICU's root collation
// with letter case ignored ("Émile" under E, "Ångström" under A). A whole list sorts by a key
// made once per row and compared as bytes; picking the first of a few (a group's first book)
// compares the texts themselves, which costs less than a key for each. Both give one order.
// Borrows: the connection it registers them on.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace shelvix {

// The SQL function that gives a text's sort key as a blob that compares as bytes (bytes that are
// not UTF-8 count as U+FFFD); any other value comes back as it is.
inline constexpr std::string_view kSortKeyFunction = "shelvix_sort_key";

// "shelvix_sort_key(<expression>)": what an ORDER BY sorts a text by.
std::string sort_key_sql(std::string_view expression);

// The collation of the same order, for "ORDER BY ... COLLATE shelvix_icu".
inline constexpr std::string_view kCollationName = "shelvix_icu";

// "<expression> COLLATE shelvix_icu".
std::string collated_sql(std::string_view expression);

// Makes the function and the collation known to the connection; SQLite's own result code.
int register_calibre_order(sqlite3* db);

}  // namespace shelvix
