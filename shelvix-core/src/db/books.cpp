/*
 * Builds the SQL of the book list, the count and the details, runs it, and has the rows written as
 * JSON. write_rows and write_record go by the records kBookListItem and kBookDetails, so a change
 * to the selected columns must be matched there. Apart from the order by date, the list sorts with
 * the function of sort_key_sql; register_calibre_order must have run on the connection first, or
 * the list statement does not prepare.
 */
#include "db/books.h"

#include <string>

#include "db/collation.h"

namespace shelvix {
namespace {

// Series and tags come from subqueries, not joins, so a book with three tags stays one row. The
// text ends in a comma because book_list_sql appends the cover stamp as the last column.
constexpr std::string_view kListColumns =
    "SELECT b.id, b.title, b.author_sort, b.path, b.has_cover, b.series_index,\n"
    "                (SELECT s.name FROM books_series_link bsl JOIN series s ON s.id = bsl.series WHERE bsl.book = b.id LIMIT 1) AS series,\n"
    "                (SELECT group_concat(tg.name, ', ') FROM books_tags_link btl JOIN tags tg ON tg.id = btl.tag WHERE btl.book = b.id) AS tags,\n"
    "                b.timestamp, ";

}  // namespace

const std::string_view kBookCountSql = "SELECT count(*) FROM books";
// The joins give a book with two authors two rows; the order by link id with LIMIT 1 keeps the
// first author's. Authors are joined without LEFT, so a book with no author yields no row and
// get_book_details returns false for it.
const std::string_view kBookDetailsSql =
    "SELECT b.title, a.name, s.name, b.series_index, c.text,\n"
    "               (SELECT group_concat(tg.name, ', ') FROM books_tags_link btl\n"
    "                JOIN tags tg ON btl.tag = tg.id WHERE btl.book = b.id) AS tags,\n"
    "               (SELECT pub.name FROM books_publishers_link bpl\n"
    "                JOIN publishers pub ON pub.id = bpl.publisher WHERE bpl.book = b.id LIMIT 1) AS publisher,\n"
    "               (SELECT val FROM identifiers WHERE book = b.id AND type = 'isbn' LIMIT 1) AS isbn,\n"
    "               b.pubdate, b.timestamp, a.sort\n"
    "               FROM books b\n"
    "               JOIN books_authors_link bal ON b.id = bal.book\n"
    "               JOIN authors a ON bal.author = a.id\n"
    "               LEFT JOIN books_series_link bsl ON b.id = bsl.book\n"
    "               LEFT JOIN series s ON bsl.series = s.id\n"
    "               LEFT JOIN comments c ON b.id = c.book\n"
    "               WHERE b.id = ?1 ORDER BY bal.id LIMIT 1";

std::string book_list_sql(bool filtered, BookListOrder order, std::string_view cover_stamp) {
  std::string sql = std::string(kListColumns) + std::string(cover_stamp) + "\n                FROM books b";
  if (filtered) sql += " WHERE b.title LIKE ?1 OR b.author_sort LIKE ?2";
  const std::string dir = order.descending ? " DESC" : " ASC";
  // By date, "descending" turns the newest-first default around.
  if (order.by_date) return sql + " ORDER BY b.timestamp " + (order.descending ? "ASC" : "DESC");
  // The direction applies to the author alone: descending lists authors from Z to A, but each
  // author's titles still run from A to Z. The id settles equal keys, so the order is the same on
  // every run.
  if (order.by_author) {
    return sql + " ORDER BY " + sort_key_sql("b.author_sort") + dir + ", " + sort_key_sql("b.title") + ", b.id";
  }
  return sql + " ORDER BY " + sort_key_sql("b.sort") + dir + ", b.id";
}

Status list_books(sqlite3* db, const LibraryLocation& location, std::string_view filter, BookListOrder order,
                  JsonOut& out) {
  auto st = Statement::prepare(db, book_list_sql(!filter.empty(), order, cover_stamp_sql(db)));
  if (!st) return fail(std::move(st.error()));
  // Without a filter the statement has no parameters, and binding one would fail. With one, "ann"
  // becomes "%ann%" and is bound twice, for the title and for the author.
  if (!filter.empty()) {
    const std::string pattern = "%" + std::string(filter) + "%";
    for (int i : {1, 2}) {
      if (auto r = st->bind_text(i, pattern); !r) return r;
    }
  }
  return write_rows(out, *st, kBookListItem, {&location});
}

Result<std::int64_t, CoreError> count_books(sqlite3* db) {
  auto st = Statement::prepare(db, kBookCountSql);
  if (!st) return fail(std::move(st.error()));
  const int rc = st->step();
  if (rc == SQLITE_ROW && sqlite3_column_type(st->get(), 0) == SQLITE_INTEGER) return sqlite3_column_int64(st->get(), 0);
  // An empty table still gives one row holding 0, so no row at all, or a value that is not an
  // integer, means the database cannot be read as expected.
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return fail(CoreError::unreadable("count gave no number"));
  return fail(st->error());
}

Result<bool, CoreError> get_book_details(sqlite3* db, std::int64_t id, JsonOut& out) {
  auto st = Statement::prepare(db, kBookDetailsSql);
  if (!st) return fail(std::move(st.error()));
  // Guards against an edit of kBookDetailsSql: SQLite reads a parameter left unbound as NULL and
  // reports nothing.
  if (sqlite3_bind_parameter_count(st->get()) != 1) return fail(CoreError::unreadable("details statement takes one id"));
  if (auto r = st->bind_int(1, id); !r) return fail(std::move(r.error()));
  const int rc = st->step();
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return fail(st->error());
  // A record that fails halfway is cut back to this point, so the caller's earlier output stays as
  // it was.
  const std::size_t start = out.size();
  if (auto r = write_record(out, *st, kBookDetails, {nullptr, id}); !r) {
    out.truncate(start);
    return fail(std::move(r.error()));
  }
  return true;
}

}  // namespace shelvix
