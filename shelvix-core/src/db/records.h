// The records of the library replies and how each field is read from a statement's row and
// printed. Rows are written straight into the reply text; a failed required column fails the
// whole statement. Borrows: the in-memory database (memdb.h), book_folder_path.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "db/core_error.h"
#include "db/json_out.h"
#include "db/library_config.h"

namespace shelvix {

using Status = Result<std::monostate, CoreError>;
inline Status done() { return std::monostate{}; }

// One prepared statement of a fixed text; values are bound by position only.
class Statement {
 public:
  // Exactly one statement: trailing text after it is an error.
  static Result<Statement, CoreError> prepare(sqlite3* db, std::string_view sql);
  Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(st_); }

  Status bind_text(int index, std::string_view text);
  Status bind_int(int index, std::int64_t value);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(st_); }
  // The column of the current row when it holds text (no other type is read as text); valid
  // until the next step.
  std::optional<std::string_view> text(int column) const;
  CoreError error() const;
  sqlite3_stmt* get() const { return st_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_;
  sqlite3_stmt* st_;
};

// How one field is filled. `column` is the statement's column; `fallback` the default text.
enum class Rule : std::uint8_t {
  Id,            // required integer (also counts)
  Text,          // required valid UTF-8 text
  OptText,       // text, or null
  TextOr,        // text, or the fallback
  AuthorName,    // Text as Calibre shows an author's name (calibre_author_name)
  AuthorNameOr,  // TextOr likewise
  SeriesIndex,   // integer or real as a 32-bit float, else 0
  Flag,          // a non-zero integer
  TagList,       // text cut at every ", " into an array
  Folder,        // TextOr "" made a full folder by book_folder_path
  OptFolder,     // OptText made a full folder
  StrippedText,  // OptText passed through strip_html
  Empty,         // always ""
  // What changes when the book's cover does: a digest of the column's text (kCoverStampSql),
  // which is there only for a book with a cover; else null, or "".
  CoverHashOrNull,
  CoverHashOrEmpty,
  RequestedId,   // the id the request named, not read from the row
};

// The column a cover-hash field reads: the book's last-modified time, which Calibre moves on
// with every change of the book's cover, for a book that has one. A Calibre before 0.7 kept no
// such time: its books have no cover hash.
inline constexpr std::string_view kCoverStampSql =
    "CASE WHEN typeof(b.has_cover) = 'integer' AND b.has_cover <> 0 THEN b.last_modified END";
inline constexpr std::string_view kNoCoverStampSql = "NULL";
// The one of the two that the library's books table serves.
std::string_view cover_stamp_sql(sqlite3* db);

// An author's name as Calibre shows it: it stores a comma inside a name as "|".
std::string calibre_author_name(std::string_view stored);

struct Field {
  std::string_view key;
  Rule rule;
  int column = -1;
  std::string_view fallback = {};
};
using Record = std::span<const Field>;

// The field tables, keys in the printed (ascending byte) order.
extern const Record kBookListItem, kBrowseBook, kAuthorItem, kSeriesItem, kTagItem, kBookDetails, kSearchHit;

struct RowContext {
  const LibraryLocation* location = nullptr;  // for the folder rules
  std::int64_t requested_id = 0;              // for RequestedId
};

// Writes the current row as one object.
Status write_record(JsonOut& out, const Statement& st, Record record, const RowContext& ctx);
// Steps through every row and writes them as an array.
Status write_rows(JsonOut& out, Statement& st, Record record, const RowContext& ctx);

}  // namespace shelvix
