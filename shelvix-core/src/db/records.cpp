/*
 * Prints the rows of SQLite statements as JSON, driven by constexpr tables that pair an output key
 * with a column number and a rule. write_rows steps the statement, write_record walks one table in
 * order, and write_field converts one column by its rule. A required column of the wrong type
 * comes back as an error, and write_rows then cuts the reply text back to where it began. Column
 * numbers are positions in the SELECT a table is used with, so the two have to change together. A
 * Statement is prepared, bound, stepped and then read, in that order.
 */
#include "db/records.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"
#include "db/memdb.h"
#include "db/text.h"

namespace shelvix {
namespace {

using R = Rule;

// Entries stand in key order, not column order: "author" is printed first but read from column 2,
// "id" fourth from column 0.
constexpr std::array kBookListFields = {
    Field{"author", R::TextOr, 2, "?"}, Field{"cover_hash", R::CoverHashOrNull, 9}, Field{"has_cover", R::Flag, 4},
    Field{"id", R::Id, 0},              Field{"path", R::Folder, 3},         Field{"series", R::OptText, 6},
    Field{"series_index", R::SeriesIndex, 5}, Field{"tags", R::TagList, 7}, Field{"timestamp", R::TextOr, 8, ""},
    Field{"title", R::TextOr, 1, "?"},
};
// Not interchangeable with the book list: a missing author is "Unknown" here and "?" there, a book
// without a cover gets "" instead of null, and a title that is not text fails the statement
// instead of becoming "?".
constexpr std::array kBrowseBookFields = {
    Field{"author", R::AuthorNameOr, 2, "Unknown"}, Field{"author_sort", R::TextOr, 3, ""}, Field{"cover_hash", R::CoverHashOrEmpty, 9},
    Field{"id", R::Id, 0},                    Field{"path", R::Folder, 4},            Field{"root_folder", R::Empty},
    Field{"series", R::OptText, 7},           Field{"series_index", R::SeriesIndex, 6}, Field{"tags", R::TagList, 8},
    Field{"timestamp", R::TextOr, 5, ""},     Field{"title", R::Text, 1},
};
constexpr std::array kAuthorFields = {
    Field{"book_count", R::Id, 3}, Field{"first_book_cover_hash", R::CoverHashOrNull, 5},
    Field{"first_book_path", R::OptFolder, 4}, Field{"id", R::Id, 0},
    Field{"name", R::AuthorName, 1}, Field{"sort", R::TextOr, 2, ""},
};
constexpr std::array kSeriesFields = {
    Field{"author", R::OptText, 4},   Field{"book_count", R::Id, 2},
    Field{"first_book_cover_hash", R::CoverHashOrNull, 5}, Field{"first_book_path", R::OptFolder, 3},
    Field{"id", R::Id, 0},            Field{"name", R::Text, 1},
};
constexpr std::array kTagFields = {Field{"book_count", R::Id, 2}, Field{"id", R::Id, 0}, Field{"name", R::Text, 1}};
// Column 0 is the title here; the id is not among the columns read, so it comes from RowContext.
constexpr std::array kBookDetailsFields = {
    Field{"author", R::AuthorName, 1},    Field{"author_sort", R::TextOr, 10, ""}, Field{"comments", R::StrippedText, 4},
    Field{"id", R::RequestedId},          Field{"isbn", R::OptText, 7},            Field{"pubdate", R::OptText, 8},
    Field{"publisher", R::OptText, 6},    Field{"series", R::OptText, 2},          Field{"series_index", R::SeriesIndex, 3},
    Field{"tags", R::OptText, 5},         Field{"timestamp", R::TextOr, 9, ""},    Field{"title", R::Text, 0},
};
// The key must stand in the table once, as the result has exactly one slot less. The size test
// keeps the copy inside the array if nothing matched.
template <std::size_t N>
constexpr std::array<Field, N - 1> without(const std::array<Field, N>& fields, std::string_view key) {
  std::array<Field, N - 1> out{};
  std::size_t n = 0;
  for (const Field& f : fields) {
    if (f.key != key && n < out.size()) out[n++] = f;
  }
  return out;
}
// A search lists a book as the drill-downs do, from the same columns (browse_books_from),
// without their root folder.
constexpr auto kSearchHitFields = without(kBrowseBookFields, "root_folder");

// Strictly ascending, so a repeated key fails as well as a misplaced one.
template <std::size_t N>
constexpr bool keys_ascending(const std::array<Field, N>& fields) {
  for (std::size_t i = 1; i < N; ++i) {
    if (!(fields[i - 1].key < fields[i].key)) return false;
  }
  return true;
}
// A field added out of order stops the build. Keys compare by bytes, a prefix before the longer
// key: "series" comes before "series_index".
static_assert(keys_ascending(kBookListFields) && keys_ascending(kBrowseBookFields) && keys_ascending(kAuthorFields) &&
              keys_ascending(kSeriesFields) && keys_ascending(kTagFields) && keys_ascending(kBookDetailsFields) &&
              keys_ascending(kSearchHitFields));

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

// Mind the order of the last two arguments: the message names what was found first, as in "column
// id holds text, not an integer".
CoreError column_error(const Statement& st, int col, const char* wanted, const char* found) {
  const char* name = sqlite3_column_name(st.get(), col);
  return CoreError::unreadable(std::string("column ") + (name ? name : "?") + " holds " + found + ", not " + wanted);
}

// The column as text when it is well-formed UTF-8 text.
std::optional<std::string_view> text_at(const Statement& st, int col) {
  auto text = st.text(col);
  // Malformed UTF-8 counts as no text: optional rules then print null or their fallback, while
  // Text and AuthorName fail the statement.
  if (!text || !utf8_valid(*text)) return std::nullopt;
  return text;
}

// 64-bit FNV-1a as 16 hex digits: short, and cheap over 100,000 rows; nothing depends on it
// being hard to forge.
void cover_hash(JsonOut& out, std::string_view stamp) {
  std::uint64_t h = 14695981039346656037ull;
  // The product is meant to wrap at 64 bits. Without the unsigned cast, bytes from 0x80 up would
  // be sign-extended where char is signed, and the hash would differ between platforms.
  for (const char c : stamp) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char hex[19] = {'"'};
  // Highest four bits first: i = 0 shifts by 60, i = 15 by 0. With the two quotes that makes 18
  // characters, written raw because hex digits need no escaping.
  for (int i = 0; i < 16; ++i) hex[1 + i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 15];
  hex[17] = '"';
  out.raw(std::string_view(hex, 18));
}

// Names without "|" are printed without a copy; "Smith| John" is printed as "Smith, John".
void author_name(JsonOut& out, std::string_view stored) {
  if (stored.find('|') == std::string_view::npos) {
    out.string(stored);
  } else {
    out.string(calibre_author_name(stored));
  }
}

void tag_list(JsonOut& out, std::string_view joined) {
  out.put('[');
  if (!joined.empty()) {
    for (;;) {
      const auto cut = joined.find(", ");
      // For "Fiction, Space" the first cut is 7 and 9 characters are removed. The second find
      // gives npos, for which substr returns the whole rest, so the last tag is printed before the
      // loop ends.
      out.string(joined.substr(0, cut));
      if (cut == std::string_view::npos) break;
      out.put(',');
      joined.remove_prefix(cut + 2);
    }
  }
  out.put(']');
}

// Appends the value alone, after the key write_record has put. On failure that key stays in the
// text without a value, so the caller has to discard the output.
Status write_field(JsonOut& out, const Statement& st, const Field& f, const RowContext& ctx) {
  sqlite3_stmt* s = st.get();
  switch (f.rule) {
    case R::Id:
      // The type is tested first because sqlite3_column_int64 converts silently: NULL would read
      // as 0 and the text "12" as 12.
      if (sqlite3_column_type(s, f.column) != SQLITE_INTEGER) {
        return fail(column_error(st, f.column, "an integer", type_name(sqlite3_column_type(s, f.column))));
      }
      out.integer(sqlite3_column_int64(s, f.column));
      break;
    case R::Text:
    case R::AuthorName: {
      auto text = text_at(st, f.column);
      if (!text) {
        // The type can still be asked after text_at, which converts nothing that is not already
        // text. If it is SQLITE_TEXT here, the UTF-8 check was what failed.
        const int type = sqlite3_column_type(s, f.column);
        return fail(column_error(st, f.column, "text", type == SQLITE_TEXT ? "invalid UTF-8" : type_name(type)));
      }
      if (f.rule == R::AuthorName) {
        author_name(out, *text);
      } else {
        out.string(*text);
      }
      break;
    }
    case R::OptText:
      if (auto text = text_at(st, f.column)) {
        out.string(*text);
      } else {
        out.null();
      }
      break;
    case R::TextOr:
      out.string(text_at(st, f.column).value_or(f.fallback));
      break;
    case R::AuthorNameOr:
      author_name(out, text_at(st, f.column).value_or(f.fallback));
      break;
    case R::SeriesIndex: {
      const int type = sqlite3_column_type(s, f.column);
      const bool number = type == SQLITE_INTEGER || type == SQLITE_FLOAT;
      // Rounding to float and widening again keeps 1.5 as it is, but turns 0.1 into about
      // 0.100000001.
      out.number(number ? static_cast<double>(static_cast<float>(sqlite3_column_double(s, f.column))) : 0.0);
      break;
    }
    case R::Flag:
      out.boolean(sqlite3_column_type(s, f.column) == SQLITE_INTEGER && sqlite3_column_int64(s, f.column) != 0);
      break;
    case R::TagList:
      tag_list(out, text_at(st, f.column).value_or(""));
      break;
    case R::Folder:
      // The folder rules dereference ctx.location, which is null by default: a caller whose record
      // uses them must set it.
      out.string(book_folder_path(*ctx.location, std::string(text_at(st, f.column).value_or(""))));
      break;
    case R::OptFolder:
      if (auto text = text_at(st, f.column)) {
        out.string(book_folder_path(*ctx.location, std::string(*text)));
      } else {
        out.null();
      }
      break;
    case R::StrippedText:
      if (auto text = text_at(st, f.column)) {
        out.string(strip_html(*text));
      } else {
        out.null();
      }
      break;
    case R::Empty:
      out.raw("\"\"");
      break;
    case R::RequestedId:
      out.integer(ctx.requested_id);
      break;
    case R::CoverHashOrNull:
    case R::CoverHashOrEmpty:
      // An empty text is still hashed; null or "" is printed when the column holds no valid text.
      if (auto stamp = text_at(st, f.column)) {
        cover_hash(out, *stamp);
      } else if (f.rule == R::CoverHashOrNull) {
        out.null();
      } else {
        out.raw("\"\"");
      }
      break;
  }
  return done();
}

}  // namespace

std::string calibre_author_name(std::string_view stored) {
  std::string name(stored);
  std::replace(name.begin(), name.end(), '|', ',');
  return name;
}

// Spans over the static tables above, not copies, so they stay valid for the whole run.
const Record kBookListItem = kBookListFields, kBrowseBook = kBrowseBookFields, kAuthorItem = kAuthorFields,
             kSeriesItem = kSeriesFields, kTagItem = kTagFields, kBookDetails = kBookDetailsFields,
             kSearchHit = kSearchHitFields;

Result<Statement, CoreError> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &st, &tail) != SQLITE_OK) {
    return fail(sqlite_error(db));
  }
  // Takes ownership before the checks below, so that their early return finalizes the statement.
  Statement out(db, st);
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  // SQLite gives a null statement for blank or comment-only text. "SELECT 1; " passes, as only a
  // space is left over; "SELECT 1; SELECT 2" is refused.
  if (!st || rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return fail(CoreError::unreadable("not exactly one statement"));
  }
  return out;
}

Status Statement::bind_text(int index, std::string_view text) {
  // Indexes count from 1. SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view may
  // end after this call.
  if (sqlite3_bind_text64(st_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return fail(error());
  }
  return done();
}

Status Statement::bind_int(int index, std::int64_t value) {
  if (sqlite3_bind_int64(st_, index, value) != SQLITE_OK) return fail(error());
  return done();
}

std::optional<std::string_view> Statement::text(int column) const {
  if (sqlite3_column_type(st_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, column));
  // The length is asked after the text, so that it belongs to the UTF-8 form just fetched, and it
  // keeps NUL bytes inside the text.
  return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, column)));
}

CoreError Statement::error() const { return sqlite_error(db_); }

std::string_view cover_stamp_sql(sqlite3* db) {
  // Where the question cannot be asked, the statement's own error tells what is wrong.
  auto st = Statement::prepare(db, "SELECT 1 FROM pragma_table_info('books') WHERE name = 'last_modified' COLLATE NOCASE");
  // SQLITE_DONE at the first step means no row, hence no such column. A row, but also a failed
  // prepare or step, chooses kCoverStampSql.
  return st && st->step() == SQLITE_DONE ? kNoCoverStampSql : kCoverStampSql;
}

// On failure the half-written object stays in the output; write_rows removes it, and a direct
// caller has to do the same.
Status write_record(JsonOut& out, const Statement& st, Record record, const RowContext& ctx) {
  out.put('{');
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i) out.put(',');
    out.key(record[i].key);
    if (auto r = write_field(out, st, record[i], ctx); !r) return r;
  }
  out.put('}');
  return done();
}

// Bind the values before calling, since the stepping happens here. No rows give "[]"; a failure at
// a later row also drops the rows already written, leaving the text as it was on entry.
Status write_rows(JsonOut& out, Statement& st, Record record, const RowContext& ctx) {
  const std::size_t start = out.size();
  out.put('[');
  bool first = true;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    if (!first) out.put(',');
    first = false;
    // The row is written out before the next step, which invalidates the text views taken from it.
    if (auto r = write_record(out, st, record, ctx); !r) {
      out.truncate(start);
      return r;
    }
  }
  // The loop also ends on an SQLite error, and without this test a list cut short would pass as
  // complete.
  if (rc != SQLITE_DONE) {
    out.truncate(start);
    return fail(st.error());
  }
  out.put(']');
  return done();
}

}  // namespace shelvix
