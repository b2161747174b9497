/*
 * Turns the mode text of a browse request into a BrowseMode, the mode into one SQL statement, and
 * its rows into a JSON array. run_browse picks the list routine for the mode; the routines differ
 * in the mode and record they give run_statement, which gets the text from browse_sql, binds the
 * id and writes the rows. A tag arrives by name and must go through find_tag first, since the
 * statement binds an id. The statements use the sort function and, for covers, the collation of
 * collation.cpp, so register_calibre_order must have run on the connection.
 */
#include "db/browse.h"

#include <charconv>

#include "db/collation.h"
#include "db/text.h"

namespace shelvix {
namespace {

std::string direction(bool descending) { return descending ? "DESC" : "ASC"; }

// A group's tile shows its first book's cover: the first book (in the drill's order) is chosen
// once, so its path and its cover stamp belong to the same book. The outer query is the group row
// `g` and that book `b`, followed by the stamp, the tail and the order.
std::string first_book_sql(std::string_view link_table, std::string_view link_column, std::string_view group) {
  // The arguments are pasted in as SQL, so they must be names from the code, not request text. The
  // group is a column of the surrounding query: with "author" and "a.id" the condition reads
  // l.author = a.id and is worked out anew for each author.
  return "(SELECT b.id FROM books b JOIN " + std::string(link_table) + " l ON b.id = l.book WHERE l." +
         std::string(link_column) + " = " + std::string(group) + " ORDER BY " + collated_sql("b.sort") +
         ", b.id LIMIT 1) AS first_id";
}

// The inner join leaves out authors without a book link, and book_count counts those links. The
// outer LEFT JOIN keeps an author whose links lead to no row in books; first_id is then NULL, and
// so is the path.
std::string authors_sql(bool descending, std::string_view cover_stamp) {
  return "SELECT g.id, g.name, g.sort, g.book_count, b.path AS first_book_path, " + std::string(cover_stamp) +
         " AS first_book_stamp FROM (SELECT a.id, a.name, a.sort, COUNT(*) AS book_count, " +
         first_book_sql("books_authors_link", "author", "a.id") +
         " FROM authors a JOIN books_authors_link bal ON a.id = bal.author GROUP BY a.id) g "
         "LEFT JOIN books b ON b.id = g.first_id ORDER BY " +
         sort_key_sql("g.sort") + " " + direction(descending) + ", g.id";
}

// The series' inner query is closed after its optional tag condition.
std::string series_sql(std::string_view condition, bool descending, bool alternate, std::string_view cover_stamp) {
  // The alternate order groups series by author, and that part stays ascending: with descending
  // set, Adams still comes before Brown, but the series of each run from Z to A.
  const std::string order = (alternate ? sort_key_sql("g.author_sort") + " ASC, " : std::string()) +
                            sort_key_sql("g.sort") + " " + direction(descending) + ", g.id";
  // A series takes its author from its book with the lowest series_index, and of that book the
  // first linked author. The condition is pasted directly before GROUP BY, so it must be empty or
  // a whole WHERE clause ending in a space.
  return "SELECT g.id, g.name, g.book_count, b.path AS first_path, g.author_sort, " + std::string(cover_stamp) +
         " AS first_book_stamp FROM (SELECT s.id, s.name, s.sort, COUNT(*) AS book_count, " +
         first_book_sql("books_series_link", "series", "s.id") +
         ", (SELECT a.sort FROM books b JOIN books_series_link bsl2 ON b.id = bsl2.book "
         "JOIN books_authors_link bal ON bal.book = b.id JOIN authors a ON bal.author = a.id "
         "WHERE bsl2.series = s.id ORDER BY b.series_index, bal.id LIMIT 1) AS author_sort "
         "FROM series s JOIN books_series_link bsl ON s.id = bsl.series " +
         std::string(condition) + "GROUP BY s.id) g LEFT JOIN books b ON b.id = g.first_id ORDER BY " + order;
}

// EXISTS tests the series without adding rows to the count: a series of five books, two of them
// tagged, is listed with a count of 5. Joining the tag links in the main query would change that
// number.
constexpr std::string_view kSeriesWithTagSql =
    "WHERE EXISTS (SELECT 1 FROM books b2 JOIN books_tags_link btl2 ON btl2.book = b2.id "
    "JOIN books_series_link bsl2 ON bsl2.book = b2.id WHERE bsl2.series = s.id AND btl2.tag = ?1) ";

// Tag rows carry no cover, hence no stamp parameter. A tag that no book has is left out by the
// inner join.
std::string tags_sql(bool descending) {
  return "SELECT t.id, t.name, COUNT(*) FROM tags t JOIN books_tags_link btl ON t.id=btl.tag GROUP BY t.id ORDER BY " +
         sort_key_sql("t.name") + " " + direction(descending) + ", t.id";
}

// A book as a drill-down lists it: its first author in the order of the book's links (as
// Calibre shows a book's authors), joined once as `fa`, and its first series.
constexpr std::string_view kBookSelectSql =
    "SELECT b.id, b.title, fa.name AS author, fa.sort AS author_sort, b.path, b.timestamp, b.series_index, "
    "(SELECT s.name FROM books_series_link bsl JOIN series s ON s.id = bsl.series WHERE bsl.book = b.id LIMIT 1) AS series, "
    "(SELECT group_concat(tg.name, ', ') FROM books_tags_link btl JOIN tags tg ON tg.id = btl.tag WHERE btl.book = b.id) AS tags, ";
// Joining the author through a subquery that yields one id keeps a book with several authors to
// one row, and the LEFT JOIN keeps a book with none. The closing space lets callers append a JOIN
// or WHERE directly.
constexpr std::string_view kFirstAuthorJoinSql =
    " FROM books b LEFT JOIN authors fa ON fa.id = (SELECT bal.author FROM books_authors_link bal "
    "JOIN authors a ON bal.author = a.id WHERE bal.book = b.id ORDER BY bal.id LIMIT 1) ";

// An optional sign, then ASCII digits only, within 64 bits.
std::optional<std::int64_t> parse_id(std::string_view text) {
  // The sign is set aside so that the rest can be checked as bare digits: "-5" passes, while
  // "+-5", "+" and an empty text do not.
  const bool signed_ = !text.empty() && (text[0] == '+' || text[0] == '-');
  const std::string_view digits = text.substr(signed_ ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (text[0] == '+') text.remove_prefix(1);  // from_chars takes only a minus
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits beyond 64 bits end here: 9223372036854775808 is one too many, and from_chars reports it
  // as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string browse_books_from(std::string_view cover_stamp) {
  return std::string(kBookSelectSql) + std::string(cover_stamp) + std::string(kFirstAuthorJoinSql);
}

Result<BrowseMode, std::string> parse_browse_mode(std::string_view mode) {
  using K = BrowseMode::Kind;
  if (mode == "authors") return BrowseMode{K::Authors};
  if (mode == "series") return BrowseMode{K::Series};
  if (mode == "tags") return BrowseMode{K::Tags};
  struct Prefix {
    std::string_view text;
    K kind;
    // Null for tag_series, whose branch returns before this text is used.
    const char* bad_id;
  };
  for (const Prefix& p : {Prefix{"author_books:", K::AuthorBooks, "bad author id"},
                          Prefix{"series_books:", K::SeriesBooks, "bad series id"}, Prefix{"tag_series:", K::TagSeries, nullptr}}) {
    if (!mode.starts_with(p.text)) continue;
    const std::string_view rest = mode.substr(p.text.size());
    if (p.kind == K::TagSeries) {
      // The rest of the text is the name, colons included: "tag_series: Sci:Fi " asks for the tag
      // "Sci:Fi". The id stays 0 until run_browse has looked the tag up.
      const auto name = trim_white_space(rest);
      if (name.empty()) return fail(std::string("missing tag name"));
      return BrowseMode{K::TagSeries, 0, std::string(name)};
    }
    auto id = parse_id(rest);
    if (!id) return fail(std::string(p.bad_id));
    return BrowseMode{p.kind, *id};
  }
  return fail("unknown browse mode: " + std::string(mode));
}

std::string browse_sql(const BrowseMode& mode, bool descending, bool alternate, std::string_view cover_stamp) {
  using K = BrowseMode::Kind;
  const std::string by_sort = sort_key_sql("b.sort");
  switch (mode.kind) {
    case K::Authors: return authors_sql(descending, cover_stamp);
    case K::Series: return series_sql({}, descending, alternate, cover_stamp);
    case K::TagSeries: return series_sql(kSeriesWithTagSql, descending, alternate, cover_stamp);
    case K::Tags: return tags_sql(descending);
    case K::AuthorBooks:
      return browse_books_from(cover_stamp) + "JOIN books_authors_link bal ON b.id = bal.book WHERE bal.author = ?1 ORDER BY " +
             by_sort + ", b.id";
    // Leaves the switch for the return at the end, so the function also ends in a return as far as
    // the compiler can tell.
    case K::SeriesBooks: break;
  }
  // By position in the series the order is always ascending.
  return browse_books_from(cover_stamp) + "JOIN books_series_link bsl ON b.id = bsl.book WHERE bsl.series = ?1 ORDER BY " +
         (alternate ? "b.series_index" : by_sort + " " + direction(descending)) + ", b.id";
}

std::optional<std::int64_t> find_tag(sqlite3* db, std::string_view name) {
  // The collation is named in the comparison, so it holds whatever the column declares.
  auto st = Statement::prepare(db, "SELECT id FROM tags WHERE name = ?1 COLLATE NOCASE");
  if (!st || !st->bind_text(1, name) || st->step() != SQLITE_ROW) return std::nullopt;
  if (sqlite3_column_type(st->get(), 0) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(st->get(), 0);
}

namespace {

// The table-driven runner under the six routines: the mode's statement, with its id bound as ?1
// when it has one, written out as records.
Status run_statement(sqlite3* db, const LibraryLocation* location, const BrowseMode& mode, bool descending,
                     bool alternate, Record record, JsonOut& out) {
  auto st = Statement::prepare(db, browse_sql(mode, descending, alternate, cover_stamp_sql(db)));
  if (!st) return fail(std::move(st.error()));
  using K = BrowseMode::Kind;
  // These are the kinds whose SQL contains ?1; binding it for the others would fail. A new kind
  // with a parameter must be added here, because an unbound ?1 is NULL, equals nothing, and would
  // give an empty list without an error.
  if (mode.kind == K::AuthorBooks || mode.kind == K::SeriesBooks || mode.kind == K::TagSeries) {
    if (auto r = st->bind_int(1, mode.id); !r) return r;
  }
  return write_rows(out, *st, record, {location});
}

}  // namespace

Status list_authors(sqlite3* db, const LibraryLocation& location, bool descending, JsonOut& out) {
  return run_statement(db, &location, {BrowseMode::Kind::Authors}, descending, false, kAuthorItem, out);
}

Status list_series(sqlite3* db, const LibraryLocation& location, bool descending, bool alternate, JsonOut& out) {
  return run_statement(db, &location, {BrowseMode::Kind::Series}, descending, alternate, kSeriesItem, out);
}

Status list_tags(sqlite3* db, bool descending, JsonOut& out) {
  // No location is passed, as a tag row holds no book path to resolve.
  return run_statement(db, nullptr, {BrowseMode::Kind::Tags}, descending, false, kTagItem, out);
}

Status list_series_with_tag(sqlite3* db, const LibraryLocation& location, std::int64_t tag_id, bool descending,
                            bool alternate, JsonOut& out) {
  // The tag's id travels in the same field as an author's or series' id, and the tag name is left
  // empty because the SQL does not use it.
  return run_statement(db, &location, {BrowseMode::Kind::TagSeries, tag_id}, descending, alternate, kSeriesItem, out);
}

Status books_by_author(sqlite3* db, const LibraryLocation& location, std::int64_t author_id, JsonOut& out) {
  return run_statement(db, &location, {BrowseMode::Kind::AuthorBooks, author_id}, false, false, kBrowseBook, out);
}

Status books_by_series(sqlite3* db, const LibraryLocation& location, std::int64_t series_id, bool descending,
                       bool alternate, JsonOut& out) {
  return run_statement(db, &location, {BrowseMode::Kind::SeriesBooks, series_id}, descending, alternate, kBrowseBook,
                       out);
}

Status run_browse(sqlite3* db, const LibraryLocation& location, const BrowseMode& mode, bool descending, bool alternate,
                  JsonOut& out) {
  using K = BrowseMode::Kind;
  switch (mode.kind) {
    case K::Authors: return list_authors(db, location, descending, out);
    case K::Series: return list_series(db, location, descending, alternate, out);
    case K::Tags: return list_tags(db, descending, out);
    case K::AuthorBooks: return books_by_author(db, location, mode.id, out);
    case K::SeriesBooks: return books_by_series(db, location, mode.id, descending, alternate, out);
    // Handled below, because the name must become an id before the list can run.
    case K::TagSeries: break;
  }
  const auto tag_id = find_tag(db, mode.tag);
  if (!tag_id) {  // no such tag: no series, and no error
    out.raw("[]");
    return done();
  }
  return list_series_with_tag(db, location, *tag_id, descending, alternate, out);
}

}  // namespace shelvix
