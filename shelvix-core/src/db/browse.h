// The browse lists (authors, series, tags, the series of a tag) and the drill-downs (an
// author's or a series' books), written as reply JSON straight from the rows. Borrows: the
// request's in-memory database and location, the records of records.h.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/json_out.h"
#include "db/records.h"

namespace shelvix {

struct BrowseMode {
  enum class Kind { Authors, Series, Tags, TagSeries, AuthorBooks, SeriesBooks };
  Kind kind = Kind::Authors;
  std::int64_t id = 0;  // AuthorBooks, SeriesBooks
  std::string tag = {};  // TagSeries, without white space around it
};

// The mode text of a browse request, or the error text to reply with.
Result<BrowseMode, std::string> parse_browse_mode(std::string_view mode);

// The books as the drill-downs list them, with their first author (`fa`) and series: the
// columns of kBrowseBook and kSearchHit (the last the cover stamp) from books `b`, to be followed
// by further joins or a WHERE.
std::string browse_books_from(std::string_view cover_stamp);

// The statement of a mode, as it is run (the benchmark hands it to the sqlite3 tool too). The
// drill-downs bind their id as ?1, the series of a tag its tag's id.
std::string browse_sql(const BrowseMode& mode, bool descending, bool alternate,
                       std::string_view cover_stamp = kCoverStampSql);

// The statement routines, each writing its list as an array of records. The drill-downs take
// the id of their author, series or tag; an author's books are always by title, ascending.
Status list_authors(sqlite3* db, const LibraryLocation& location, bool descending, JsonOut& out);
Status list_series(sqlite3* db, const LibraryLocation& location, bool descending, bool alternate, JsonOut& out);
Status list_tags(sqlite3* db, bool descending, JsonOut& out);
Status list_series_with_tag(sqlite3* db, const LibraryLocation& location, std::int64_t tag_id, bool descending,
                            bool alternate, JsonOut& out);
Status books_by_author(sqlite3* db, const LibraryLocation& location, std::int64_t author_id, JsonOut& out);
Status books_by_series(sqlite3* db, const LibraryLocation& location, std::int64_t series_id, bool descending,
                       bool alternate, JsonOut& out);

// The list the mode names, as an array of its records: the series of a tag by its name.

Status run_browse(sqlite3* db, const LibraryLocation& location, const BrowseMode& mode, bool descending, bool alternate,
                  JsonOut& out);

// The id of the tag of that name (ASCII letters in any case); nothing when there is none or
// the lookup cannot run.
std::optional<std::int64_t> find_tag(sqlite3* db, std::string_view name);

}  // namespace shelvix
