// The library entry points through the C interface, on generated Calibre libraries.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "base/json.h"
#include "calibre_fixture.h"
#include "db/library_open.h"
#include "sandbox.h"
#include "shelvix_ffi.h"
#include "reply_text.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

using testing::calibre_sql;

// The payload of an "ok" reply.
Json ok(char* reply) {
  // The reply is taken once and kept as text, so that a failure can show it. Only its first 400
  // characters are printed, because a list can run to megabytes. A reply without "ok" fails the
  // test without ending it and yields null.
  const std::string text = take(reply);
  Json j = Json::parse(text);
  EXPECT_TRUE(j.contains("ok")) << text.substr(0, 400);
  return j.contains("ok") ? j["ok"] : Json();
}

// The message of an "error" reply.
std::string error(char* reply) {
  // The mirror of ok(): a reply that is no error yields an empty string, which then also fails the
  // caller's comparison with the expected message.
  const std::string text = take(reply);
  Json j = Json::parse(text);
  EXPECT_TRUE(j.contains("error")) << text.substr(0, 400);
  return j.contains("error") ? j["error"].get<std::string>() : std::string();
}

// Keeps the order of the reply, so a comparison with a list of ids checks the order as well as the
// selection.
std::vector<std::int64_t> ids(const Json& list) {
  std::vector<std::int64_t> out;
  for (const auto& r : list) out.push_back(r["id"].get<std::int64_t>());
  return out;
}

// Each test gets a sandbox and a library of its own. The usual path is make_library(), then
// calibre_sql() on fx.db to shape rows, then one of the helpers, which builds a request, calls the
// entry and returns the payload of its "ok" reply.
class Entries : public ::testing::Test {
 protected:
  // A library of `n` generated books; tests then shape the rows they look at.
  void make_library(std::size_t n = 3) {
    fx = testing::write_calibre_library(box.work / "lib", {.books = n, .folders = false});
  }
  // "fresh" is set so that a call sees what the test has just written to the database instead of
  // bytes cached by an earlier call. Keys in `extra` replace the defaults, so config({{"fresh",
  // "0"}}) lets the cache answer again.
  std::string config(Json extra = Json::object()) const {
    Json c = {{"source", "local"}, {"local_dir", fx.root.string()}, {"fresh", "1"}};
    c.update(extra);
    return print_json(c);
  }
  Json list(const char* filter = "", bool desc = false, bool by_author = false, bool by_date = false) {
    return ok(ffi_list_books(config().c_str(), filter, desc, by_author, by_date));
  }
  Json browse(const std::string& mode, bool desc = false, bool alt = false) {
    return ok(ffi_browse(config().c_str(), mode.c_str(), desc, alt));
  }
  // The parameters travel as a JSON string of their own, beside the configuration; tests of
  // malformed parameters therefore call ffi_search directly.
  Json search(const Json& params) { return ok(ffi_search(config().c_str(), print_json(params).c_str())); }

  testing::Sandbox box;
  testing::CalibreFixture fx;
};

TEST_F(Entries, RefuseNullAndUnparsableArgumentsBeforeOpeningAnything) {
  make_library();
  // A folder that does not exist: had an entry opened the library before checking its arguments,
  // the message would be "Calibre database not found" and not the one expected.
  const std::string missing = R"({"source":"local","local_dir":"/nonexistent/library"})";
  // All the calls are made while this table is being filled; the loop below only reads their
  // replies. browse_null_mode pairs a null mode with the broken config "{", which shows that null
  // is looked for before any JSON is parsed.
  struct Case {
    const char* name;
    char* reply;
    const char* starts_with;
  } cases[] = {
      {"browse_null_config", ffi_browse(nullptr, "authors", 0, 0), "null string argument"},
      {"browse_null_mode", ffi_browse("{", nullptr, 0, 0), "null string argument"},
      {"list_null_config", ffi_list_books(nullptr, "", 0, 0, 0), "null string argument"},
      {"count_null_config", ffi_book_count(nullptr), "null string argument"},
      {"details_null_config", ffi_book_details(nullptr, 1), "null string argument"},
      {"search_null_config", ffi_search(nullptr, "{}"), "null string argument"},
      {"search_null_params", ffi_search(missing.c_str(), nullptr), "null string argument"},
      {"browse_bad_config", ffi_browse("{", "authors", 0, 0), "bad config json: "},
      {"list_bad_config", ffi_list_books("{\"pass\":\"s3cret", "", 0, 0, 0), "bad config json: "},
      {"count_bad_config", ffi_book_count("[1,"), "bad config json: "},
      {"details_bad_config", ffi_book_details("", 1), "bad config json: "},
      {"search_bad_config", ffi_search("nope", "{}"), "bad config json: "},
      // The search text is read before the library: a missing library is never looked for.
      {"search_bad_params", ffi_search(missing.c_str(), "{"), "bad params json: "},
      {"not_configured", ffi_book_count(R"({"source":"local"})"), "not configured: no local library folder"},
  };
  for (auto& c : cases) {
    const std::string message = error(c.reply);
    EXPECT_EQ(message.rfind(c.starts_with, 0), 0u) << c.name << ": " << message;
    // list_bad_config breaks off inside a password. The parser's message may describe the error
    // but must not quote the input.
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << c.name;
  }
  // A null filter is the empty filter.
  EXPECT_EQ(ok(ffi_list_books(config().c_str(), nullptr, 0, 0, 0)).size(), 3u);
}

TEST_F(Entries, LastDiagIsAnEmptyObjectBeforeAnyLoadWithDiagnostics) {
  // This holds only while no load in the process has asked for diagnostics: they are kept between
  // calls, as the next test relies on.
  EXPECT_EQ(take(ffi_last_diag()), R"({"ok":{}})");
  make_library();
  // A plain list, without "diag", must leave the diagnostics empty and not start them with a query
  // time alone.
  list();
  EXPECT_EQ(take(ffi_last_diag()), R"({"ok":{}})");
}

TEST_F(Entries, AQueryNotesItsTimeInTheLastDiagnosticsOnlyWhenItSucceeds) {
  make_library();
  // The load with "diag" creates the diagnostics that the rest of the test watches.
  ok(ffi_book_count(config({{"diag", "1"}}).c_str()));
  // A planted value of 123,456 ms, about two minutes, is far above any real query on three books.
  // If it is still there, nothing was noted; if it is smaller, a new time was.
  note_query_ms(123456);
  // An unknown mode is refused without a query that succeeds, so the planted value must survive.
  error(ffi_browse(config().c_str(), "bogus", 0, 0));
  EXPECT_EQ(ok(ffi_last_diag())["query_ms"], 123456);
  error(ffi_book_details(config().c_str(), 999));  // not there: measured all the same
  EXPECT_LT(ok(ffi_last_diag())["query_ms"].get<std::uint64_t>(), 123456u);
  note_query_ms(123456);
  list();  // without diag, the query time still lands in the earlier load's diagnostics
  const Json d = ok(ffi_last_diag());
  EXPECT_LT(d["query_ms"].get<std::uint64_t>(), 123456u);
  // One attempt and the full set of 23 keys show that these are still the diagnostics of the first
  // load, with only the query time replaced.
  EXPECT_EQ(d["attempts"], 1);
  EXPECT_EQ(d.size(), 23u);
}

// Three books with one order each way: sort b,a,c; author sort Z,Y,Y; titles t1,t2,t0; dates 1,3,2.
class BookListOrder : public Entries {
 protected:
  void SetUp() override {
    make_library();
    // The titles are changed first, in statements of their own, because a rename sets the sort
    // anew through Calibre's trigger and would undo a sort written before it.
    calibre_sql(fx.db, R"(
      UPDATE books SET title = 't1' WHERE id = 1; UPDATE books SET title = 't2' WHERE id = 2;
      UPDATE books SET title = 't0' WHERE id = 3;
      UPDATE books SET sort = 'b', author_sort = 'Z', timestamp = '2001-01-01 00:00:00+00:00' WHERE id = 1;
      UPDATE books SET sort = 'a', author_sort = 'Y', timestamp = '2003-01-01 00:00:00+00:00' WHERE id = 2;
      UPDATE books SET sort = 'c', author_sort = 'Y', timestamp = '2002-01-01 00:00:00+00:00' WHERE id = 3;)");
  }
};

TEST_F(BookListOrder, FollowsTheFlagsInTheirOrderOfPrecedence) {
  // Books 2 and 3 share the author sort Y, and their titles (t2, t0) and sorts (a, c) disagree.
  // Getting 3 before 2 under by_author thus shows that the title breaks the tie, not the sort. The
  // descending flag turns the author alone: Z's book 1 comes first, then still 3, 2. By date the
  // flag's sense is reversed: unset means newest first, which is 2003, 2002, 1991-free order 2, 3,
  // 1.
  struct Case {
    const char* name;
    bool desc, by_author, by_date;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"sort_asc", false, false, false, {2, 1, 3}},
      {"sort_desc", true, false, false, {3, 1, 2}},
      {"author_asc_then_title", false, true, false, {3, 2, 1}},
      {"author_desc_title_still_asc", true, true, false, {1, 3, 2}},
      {"date_newest_first", false, false, true, {2, 3, 1}},
      {"date_descending_flag_gives_oldest_first", true, false, true, {1, 3, 2}},
      {"date_wins_over_author", false, true, true, {2, 3, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(list("", c.desc, c.by_author, c.by_date)), c.ids) << c.name;
}

TEST_F(BookListOrder, FiltersTitleAndAuthorSortWithLikeAsTyped) {
  // Renaming resets the sort through Calibre's trigger: set it again.
  calibre_sql(fx.db, "UPDATE books SET title = '50% off' WHERE id = 1; UPDATE books SET title = 'abc' WHERE id = 2;"
                     "UPDATE books SET sort = 'b' WHERE id = 1; UPDATE books SET sort = 'a' WHERE id = 2;");
  // The text is put between two % signs and matched against title and author sort. "%%__%" asks
  // for at least two characters, which every title here has. The quoted "OR 1=1" finds nothing, so
  // the filter is matched as text and does not become part of the statement. The rows keep the
  // order by sort, a, b, c, which is 2, 1, 3.
  struct Case {
    const char* filter;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"", {2, 1, 3}},
      {"50%", {1}},       // %50%% : the typed % is a wildcard too
      {"a_c", {2}},       // _ matches one character
      {"ABC", {2}},       // ASCII letters in any case
      {"z", {1}},         // the author sort
      {"%%__%", {2, 1, 3}},
      {"\xFF\xFE", {}},   // read as U+FFFD twice
      {"' OR 1=1 --", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(list(c.filter)), c.ids) << c.filter;
  // Past SQLite's limit on LIKE patterns: the engine's own words, no list.
  const std::string huge(1 << 20, 'q');
  // The pattern is 1,048,576 letters long, while SQLite by default takes at most 50,000 bytes. The
  // error has to come through as an error; an empty list would look like "no match".
  EXPECT_EQ(error(ffi_list_books(config().c_str(), huge.c_str(), 0, 0, 0)),
            "Calibre database unreadable: LIKE or GLOB pattern too complex");
  // 40,000 wildcards stay below that limit and match any title, so a long filter as such is no
  // error.
  EXPECT_EQ(list(std::string(40000, '%').c_str()).size(), 3u);
}

// The record rules of the replies, on rows shaped to break them.
class Records : public Entries {
 protected:
  // Book 1 has every field filled, with quotes, an apostrophe and an ampersand to escape. Book 2
  // has NULL or the wrong type where a value belongs. Book 3 has values that are present but empty
  // or odd: an empty comment, an absolute path, a NULL cover flag.
  void SetUp() override {
    make_library();
    calibre_sql(fx.db, R"(
      DELETE FROM books_tags_link; DELETE FROM books_series_link; DELETE FROM comments; DELETE FROM identifiers;
      DELETE FROM books_publishers_link;
      DELETE FROM tags; DELETE FROM series;
      INSERT INTO tags(id, name) VALUES (1, 'Fantasy'), (2, 'Epic'), (3, 'Hello, World'), (4, 'Sci,Fi');
      INSERT INTO books_tags_link(book, tag) VALUES (1, 1), (1, 2), (2, 3), (2, 4);
      INSERT INTO series(id, name, sort) VALUES (1, 'The Saga', 'Saga, The');
      INSERT INTO books_series_link(book, series) VALUES (1, 1);
      UPDATE books SET title = 'Tom "T" O''Brien' WHERE id = 1;
      UPDATE books SET series_index = 1.1, has_cover = 1, author_sort = 'O''Brien, Tom', path = 'Tom/Tom (1)',
                       timestamp = '2020-02-03 04:05:06.789+00:00', pubdate = '0101-01-01 00:00:00+00:00' WHERE id = 1;
      UPDATE books SET series_index = NULL, has_cover = 'yes', title = NULL, author_sort = NULL, path = '' WHERE id = 2;
      UPDATE books SET series_index = 3, has_cover = NULL, path = '/abs/Book (3)' WHERE id = 3;
      INSERT INTO comments(book, text) VALUES (1, '<p>Tom &amp; Jerry</p>'), (3, '');
      INSERT INTO identifiers(book, type, val) VALUES (1, 'isbn', '9780000000001');)");
  }
  std::string folder() const { return fx.root.string(); }
};

// The cover hash of the book `id` in a book list.
Json list_cover_hash(const Json& rows, std::int64_t id) {
  for (const auto& r : rows) {
    if (r["id"] == id) return r["cover_hash"];
  }
  // A book that is not in the list and a book without a cover both give null here. A test that
  // needs a real hash checks is_string() first.
  return Json();
}

TEST_F(Records, BookListItemPrintsEveryKeyInByteOrderWithItsRule) {
  // The raw text is kept because the order of the keys, the escapes and the digits of a number are
  // part of what is checked, and parsing would lose them.
  const std::string text = take(ffi_list_books(config().c_str(), "", 0, 0, 0));
  // The hash is copied out of the reply itself, so this test fixes only its place among the keys;
  // its form and its changes are tested further down.
  const std::string hash = list_cover_hash(Json::parse(text)["ok"], 1).get<std::string>();
  // The index 1.1 comes back as 1.100000023841858, the nearest 32-bit float to 1.1 printed with
  // the digits of a double. The relative path 'Tom/Tom (1)' is joined to the library folder with a
  // slash.
  const std::string first = R"x({"author":"O'Brien, Tom","cover_hash":")x" + hash + R"x(","has_cover":true,"id":1,"path":")x" + folder() +
                            R"x(/Tom/Tom (1)","series":"The Saga","series_index":1.100000023841858,"tags":["Fantasy","Epic"],)x"
                            R"x("timestamp":"2020-02-03 04:05:06.789+00:00","title":"Tom \"T\" O'Brien"})x";
  EXPECT_NE(text.find(first), std::string::npos) << text;
  const Json rows = Json::parse(text)["ok"];
  ASSERT_EQ(rows.size(), 3u);
  // Rows are picked by id, because this test says nothing about their order.
  for (const auto& r : rows) {
    if (r["id"] == 2) {
      EXPECT_EQ(r["title"], "?");
      EXPECT_EQ(r["author"], "?");
      EXPECT_EQ(r["path"], "");  // never the bare library folder
      // The dumped text is compared, since as JSON values 0 and 0.0 are equal. The index must stay
      // a floating-point number even when it is NULL or whole.
      EXPECT_EQ(r["series_index"].dump(), "0.0");
      EXPECT_EQ(r["has_cover"], false);  // text is not a flag
      EXPECT_EQ(r["series"], nullptr);
      EXPECT_EQ(r["tags"], Json({"Hello", "World", "Sci,Fi"}));  // ", " cuts, a bare comma does not
    }
    if (r["id"] == 3) {
      EXPECT_EQ(r["series_index"].dump(), "3.0");
      EXPECT_EQ(r["has_cover"], false);
      // An absolute path is passed on as it stands, without the library folder in front.
      EXPECT_EQ(r["path"], "/abs/Book (3)");
      EXPECT_EQ(r["tags"], Json::array());
    }
  }
}

TEST_F(Records, DetailsKeepTagsJoinedStripCommentsAndRequireTitleAndAuthor) {
  const std::string text = take(ffi_book_details(config().c_str(), 1));
  const Json d = Json::parse(text)["ok"];
  // The markup is removed and the entity decoded: '<p>Tom &amp; Jerry</p>' becomes plain text.
  EXPECT_EQ(d["comments"], "Tom & Jerry");
  // The same two tags that the book list gives as an array are one string here, so the two replies
  // cannot share a parser for this field.
  EXPECT_EQ(d["tags"], "Fantasy, Epic");
  EXPECT_EQ(d["isbn"], "9780000000001");
  EXPECT_EQ(d["pubdate"], "0101-01-01 00:00:00+00:00");
  EXPECT_EQ(d["series"], "The Saga");
  EXPECT_EQ(d["id"], 1);
  EXPECT_EQ(d.size(), 12u);
  EXPECT_EQ(text.rfind(R"({"ok":{"author":)", 0), 0u);
  // A slice of the raw text pins the order of four neighbouring keys, the null publisher and the
  // float's digits in one go.
  EXPECT_NE(text.find(R"(,"publisher":null,"series":"The Saga","series_index":1.100000023841858,"tags":"Fantasy, Epic",)"),
            std::string::npos);

  const Json three = ok(ffi_book_details(config().c_str(), 3));
  EXPECT_EQ(three["comments"], "");       // an empty comment stays text
  EXPECT_EQ(three["tags"], nullptr);      // no tags: null, not an empty list
  EXPECT_EQ(three["series"], nullptr);
  // The comment's row stays and only its text becomes NULL, which must read as null and not as the
  // empty string checked above.
  calibre_sql(fx.db, "UPDATE comments SET text = NULL WHERE book = 3;");
  EXPECT_EQ(ok(ffi_book_details(config().c_str(), 3))["comments"], nullptr);
  // The book list shows "?" for the same NULL title; the details refuse it, and name the column.
  EXPECT_EQ(error(ffi_book_details(config().c_str(), 2)), "Calibre database unreadable: column title holds NULL, not text");
}

// A cover replaced in Calibre moves the book's last-modified time on, and with it the hash that
// the cover caches keep the cover under, in every reply that lists the book; a book without a
// cover has none.
TEST_F(Records, TheCoverHashMovesOnWithTheBooksLastModifiedTimeAndOnlyABookWithACoverHasOne) {
  // Book 1 is the only book of "The Saga" and the only one with a cover, so the first row of each
  // reply below can be compared with it directly.
  const Json before = list_cover_hash(list(), 1);
  ASSERT_TRUE(before.is_string());
  EXPECT_EQ(before.get<std::string>().size(), 16u);
  EXPECT_EQ(before.get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  // The three replies must agree on the hash, or the same cover would be cached once for each kind
  // of list.
  EXPECT_EQ(browse("series_books:1")[0]["cover_hash"], before);
  EXPECT_EQ(search({{"series", "The Saga"}})[0]["cover_hash"], before);
  EXPECT_EQ(list_cover_hash(list(), 2), Json()) << "has_cover holding text is no cover";
  EXPECT_EQ(list_cover_hash(list(), 3), Json());

  // Only the time in the row changes; no cover file is touched. That alone must move the hash.
  calibre_sql(fx.db, "UPDATE books SET last_modified = '2031-05-06 07:08:09.101112+00:00' WHERE id = 1;");
  const Json after = list_cover_hash(list(), 1);
  ASSERT_TRUE(after.is_string());
  EXPECT_NE(after, before);
  EXPECT_EQ(browse("series_books:1")[0]["cover_hash"], after);
  EXPECT_EQ(search({{"series", "The Saga"}})[0]["cover_hash"], after);

  calibre_sql(fx.db, "UPDATE books SET has_cover = 0 WHERE id = 1;");
  EXPECT_EQ(list_cover_hash(list(), 1), Json());
  // "No cover" is written in two ways: the book list gives null, while drill-downs and searches
  // give an empty string. A reader of these replies has to accept both.
  EXPECT_EQ(browse("series_books:1")[0]["cover_hash"], "");
  EXPECT_EQ(search({{"series", "The Saga"}})[0]["cover_hash"], "");
}

TEST_F(Records, DetailsOfABookThatIsNotThereNameTheId) {
  // Book 3 still has its row but no author link any more. Its details need an author, so it is
  // reported like an id that does not exist.
  calibre_sql(fx.db, "DELETE FROM books_authors_link WHERE book = 3;");
  // The extremes show that the id passes through in 64 bits, sign included, and is printed in
  // full.
  for (std::int64_t id : {std::int64_t{42}, std::int64_t{-5}, std::int64_t{3}, INT64_MAX, INT64_MIN}) {
    EXPECT_EQ(error(ffi_book_details(config().c_str(), id)), "unknown book id: " + std::to_string(id));
  }
}

TEST_F(Records, DrillDownsNeedATitleAndFallBackToUnknownAuthor) {
  const std::string text = take(ffi_browse(config().c_str(), "series_books:1", 0, 0));
  const Json books = Json::parse(text)["ok"];
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0]["cover_hash"], list_cover_hash(list(), 1));
  // The key is there even when it has nothing to say; the 11 keys counted below include it.
  EXPECT_EQ(books[0]["root_folder"], "");
  EXPECT_EQ(books[0].size(), 11u);
  // With its link gone, book 1 still appears in the series, under "Unknown". In the book list the
  // author stands on the author_sort column instead, where a missing value shows as "?".
  calibre_sql(fx.db, "DELETE FROM books_authors_link WHERE book = 1;");
  EXPECT_EQ(browse("series_books:1")[0]["author"], "Unknown");

  // A NULL title in a drill-down fails the whole list: nothing partial.
  calibre_sql(fx.db, "INSERT INTO books_series_link(book, series) VALUES (2, 1), (3, 1);");
  // Book 2 has the NULL title. Books 1 and 3 are sound, yet they are not returned without it.
  const std::string message = error(ffi_browse(config().c_str(), "series_books:1", 0, 0));
  EXPECT_EQ(message, "Calibre database unreadable: column title holds NULL, not text");
}

TEST_F(Records, AnIdThatIsNoIntegerFailsTheWholeList) {
  // The copy's first column named id holds the numbers as text. The reader must refuse '1' as an
  // id and not convert it.
  calibre_sql(fx.db, "CREATE TABLE b2 AS SELECT * FROM books; DROP TABLE books; "
                     "CREATE TABLE books AS SELECT CAST(id AS TEXT) AS id, * FROM b2;");
  EXPECT_EQ(error(ffi_list_books(config().c_str(), "", 0, 0, 0)),
            "Calibre database unreadable: column id holds text, not an integer");
}

// A view of a few rows of 100 MB each made a 3 GB reply out of a 412 KB file.
TEST_F(Records, AValueOverTheLengthLimitFailsTheRequest) {
  // hex() writes two characters for each byte, so every title is 20,000,000 characters long. The
  // view takes the table's name, and the queries read it without noticing.
  calibre_sql(fx.db, "CREATE TABLE b2 AS SELECT * FROM books; DROP TABLE books; "
                     "CREATE VIEW books AS SELECT id, hex(zeroblob(10000000)) AS title, sort, timestamp, pubdate, "
                     "series_index, author_sort, isbn, lccn, path, flags, uuid, has_cover, last_modified FROM b2;");
  const std::string message = error(ffi_list_books(config().c_str(), "", 0, 0, 0));
  EXPECT_EQ(message, "Calibre database unreadable: string or blob too big");
  // The other side of the limit: 8,000,000 bytes make 16,000,000 characters, which still pass. The
  // limit therefore lies between 16 and 20 million, and a change to it that crosses either value
  // shows here.
  calibre_sql(fx.db, "DROP VIEW books; CREATE VIEW books AS SELECT id, hex(zeroblob(8000000)) AS title, sort, "
                     "timestamp, pubdate, series_index, author_sort, isbn, lccn, path, flags, uuid, has_cover, "
                     "last_modified FROM b2;");
  const Json books = list();
  ASSERT_EQ(books.size(), 3u);
  EXPECT_EQ(books[0]["title"].get<std::string>().size(), 16000000u);
}

// Authors A (sort "b") and B (sort "a"); series S1 (sort "y", by B) and S2 (sort "x", by A).
class BrowseLists : public Entries {
 protected:
  void SetUp() override {
    make_library(6);
    // The sort runs against the id: book 6 has k1 and book 1 has k6, while series_index rises with
    // the id. Order by sort and order by index are thus opposites and cannot be mistaken for one
    // another. Book 6 belongs to both authors. 'Nobody', 'Empty' and 'Unused' have no books and
    // must not appear in any list.
    calibre_sql(fx.db, R"(
      DELETE FROM books_authors_link; DELETE FROM authors; DELETE FROM books_series_link; DELETE FROM series;
      DELETE FROM books_tags_link; DELETE FROM tags;
      INSERT INTO authors(id, name, sort) VALUES (1, 'A', 'b'), (2, 'B', 'a'), (3, 'Nobody', 'n');
      INSERT INTO books_authors_link(book, author) VALUES (1, 1), (2, 1), (3, 2), (4, 2), (5, 2), (6, 1), (6, 2);
      INSERT INTO series(id, name, sort) VALUES (1, 'S1', 'y'), (2, 'S2', 'x'), (3, 'Empty', 'e');
      INSERT INTO books_series_link(book, series) VALUES (3, 1), (4, 1), (5, 1), (1, 2), (2, 2);
      INSERT INTO tags(id, name) VALUES (1, 'Epic'), (2, 'Cozy'), (3, 'Unused');
      INSERT INTO books_tags_link(book, tag) VALUES (4, 1), (1, 2), (2, 2), (3, 2);
      UPDATE books SET sort = 'k' || (7 - id);
      UPDATE books SET series_index = id, pubdate = NULL;)");
  }
};

TEST_F(BrowseLists, OrderEachListAsItsFlagsSay) {
  // series_books:1 holds books 3, 4 and 5 with sorts k4, k3 and k2, hence 5, 4, 3 by sort and 3,
  // 4, 5 by index. The tag "  epic " is trimmed and matched in any letter case. An unknown tag or
  // an author id such as -3 gives an empty list and no error.
  struct Case {
    const char* name;
    const char* mode;
    bool desc, alt;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"authors_by_sort", "authors", false, false, {2, 1}},
      {"authors_desc", "authors", true, false, {1, 2}},
      {"authors_ignore_alternate", "authors", false, true, {2, 1}},
      {"series_by_sort", "series", false, false, {2, 1}},
      {"series_desc", "series", true, false, {1, 2}},
      // Grouped by author sort ascending (S1's lowest index is B's book, "a"), then series.
      {"series_by_author", "series", true, true, {1, 2}},
      {"tags_by_name", "tags", false, false, {2, 1}},
      {"tags_desc", "tags", true, true, {1, 2}},
      {"author_books_by_sort_whatever_the_flags", "author_books:1", true, true, {6, 2, 1}},
      {"series_books_by_sort", "series_books:1", false, false, {5, 4, 3}},
      {"series_books_desc", "series_books:1", true, false, {3, 4, 5}},
      {"series_books_by_index_always_ascending", "series_books:1", true, true, {3, 4, 5}},
      {"tag_series_of_a_tag", "tag_series:  epic ", false, false, {1}},
      {"tag_series_unknown_tag", "tag_series:None", false, false, {}},
      {"author_books_nobody", "author_books:-3", false, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(browse(c.mode, c.desc, c.alt)), c.ids) << c.name;
}

TEST_F(BrowseLists, CountAllLinkedBooksAndNameTheFirstBooksFolder) {
  const Json authors = browse("authors");
  EXPECT_EQ(authors[0]["book_count"], 4);  // B, with the shared book
  // Of B's books 3 to 6, book 6 has the lowest sort, k1. The generated books are numbered from 1,
  // so its entry is fx.books[5].
  EXPECT_EQ(authors[0]["first_book_path"], fx.root.string() + "/" + fx.books[5].path);  // sort k1
  EXPECT_EQ(authors[0]["sort"], "a");
  // A series with one tagged book of three counts all three.
  const Json tagged = browse("tag_series:Epic");
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_EQ(tagged[0]["book_count"], 3);
  // The series' "author" is the author's sort, "a", and not the name, "B".
  EXPECT_EQ(tagged[0]["author"], "a");
  const Json tags = browse("tags");
  // Comparing the whole value also shows that a tag carries no path or cover hash, and that
  // 'Unused' is left out.
  EXPECT_EQ(tags, Json::parse(R"([{"book_count":3,"id":2,"name":"Cozy"},{"book_count":1,"id":1,"name":"Epic"}])"));
}

// A group's tile shows its first book's cover, so the group carries that book's cover hash: the
// path and the hash name the same book (of two first by sort, the lower id), the hash moves on
// with that book's last-modified time, and a first book without a cover gives none.
TEST_F(BrowseLists, AGroupCarriesTheCoverHashOfTheBookItsPathNames) {
  // Each book gets a day of its own, so that no two share a last-modified time. Books 4 and 5 then
  // tie on the lowest sort, k0, and book 4 must win by its lower id.
  calibre_sql(fx.db, "UPDATE books SET has_cover = 1, last_modified = '2020-01-0' || id || ' 00:00:00+00:00';"
                     "UPDATE books SET sort = 'k0' WHERE id IN (4, 5);");
  // Gives null when the group is missing, which then fails the comparison with the path.
  const auto group = [&](const std::string& mode, std::int64_t id) {
    for (const auto& g : browse(mode)) {
      if (g["id"] == id) return g;
    }
    return Json();
  };
  const std::string book4 = fx.root.string() + "/" + fx.books[3].path;
  // Book 4 leads all three groups: B has books 3 to 6, and series 1, reached directly or through
  // its tag, has 3 to 5.
  struct Case {
    const char* mode;
    std::int64_t id;
  } cases[] = {{"authors", 2}, {"series", 1}, {"tag_series:Epic", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(group(c.mode, c.id)["first_book_path"], book4) << c.mode;
    EXPECT_EQ(group(c.mode, c.id)["first_book_cover_hash"], list_cover_hash(list(), 4)) << c.mode;
  }
  // A has books 1, 2 and 6, and not book 4, so its tile shows book 6 with sort k1. This catches a
  // hash taken from one book for every group.
  EXPECT_EQ(group("authors", 1)["first_book_cover_hash"], list_cover_hash(list(), 6));

  const Json before = list_cover_hash(list(), 4);
  calibre_sql(fx.db, "UPDATE books SET last_modified = '2031-05-06 07:08:09+00:00' WHERE id = 4;");
  // Makes sure that the hash did change; otherwise the loop below would pass even if the groups
  // kept an old one.
  ASSERT_NE(list_cover_hash(list(), 4), before);
  for (const auto& c : cases) {
    EXPECT_EQ(group(c.mode, c.id)["first_book_cover_hash"], list_cover_hash(list(), 4)) << c.mode;
  }

  calibre_sql(fx.db, "UPDATE books SET has_cover = 0 WHERE id = 4;");
  for (const auto& c : cases) {
    // The path still names book 4. Book 5 has a cover and the same sort, but it does not step in,
    // because path and hash must describe the same book.
    EXPECT_EQ(group(c.mode, c.id)["first_book_path"], book4) << c.mode;
    EXPECT_EQ(group(c.mode, c.id)["first_book_cover_hash"], Json()) << c.mode;
  }
}

// A Calibre before 0.7 kept no books.last_modified: every list answers as before, only without
// a cover identity ("no such column: b.last_modified" failed them all).
TEST_F(BrowseLists, ALibraryWithoutLastModifiedListsEverythingWithoutACoverIdentity) {
  // With a cover on every book, each list has a hash to lose when the column goes.
  calibre_sql(fx.db, "UPDATE books SET has_cover = 1;");
  // no_hash records how each reply writes a missing hash: null for the book list and for groups,
  // an empty string for drill-downs and searches. Tags have no such key, so their hash_key is null
  // and only their ids are compared.
  struct Case {
    const char* name;
    std::function<Json()> call;
    const char* hash_key;
    Json no_hash;
  } cases[] = {
      {"list", [&] { return list(); }, "cover_hash", nullptr},
      {"list_by_author", [&] { return list("", true, true); }, "cover_hash", nullptr},
      {"list_filtered", [&] { return list("k"); }, "cover_hash", nullptr},
      {"authors", [&] { return browse("authors"); }, "first_book_cover_hash", nullptr},
      {"series", [&] { return browse("series", false, true); }, "first_book_cover_hash", nullptr},
      {"tag_series", [&] { return browse("tag_series:Epic"); }, "first_book_cover_hash", nullptr},
      {"author_books", [&] { return browse("author_books:1"); }, "cover_hash", ""},
      {"series_books", [&] { return browse("series_books:1"); }, "cover_hash", ""},
      {"search", [&] { return search({{"query", "tag:Cozy"}}); }, "cover_hash", ""},
      {"tags", [&] { return browse("tags"); }, nullptr, nullptr},
  };
  std::vector<Json> before;
  // The answers are collected while the column still exists, as the measure for those that come
  // after.
  for (const auto& c : cases) before.push_back(c.call());
  calibre_sql(fx.db, "ALTER TABLE books DROP COLUMN last_modified;");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Json rows = c.call();
    // An empty list would pass every comparison below without checking anything, so it ends the
    // test.
    ASSERT_FALSE(rows.empty()) << c.name;
    EXPECT_EQ(ids(rows), ids(before[i])) << c.name;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (!c.hash_key) continue;
      EXPECT_EQ(rows[r][c.hash_key], c.no_hash) << c.name;
      // The earlier row, with only its hash replaced, must equal the new row. Any other field that
      // changes with the missing column is caught this way.
      Json without = before[i][r];
      without[c.hash_key] = c.no_hash;
      EXPECT_EQ(rows[r], without) << c.name;
    }
  }
  EXPECT_EQ(ok(ffi_book_details(config().c_str(), 1))["id"], 1);
}

TEST_F(BrowseLists, ReportBadModesAfterOpeningTheLibrary) {
  // Modes are matched with their letter case. Ids are read strictly, so neither the blank in " 7"
  // nor the letter in "7x" is accepted, while a tag is trimmed and counts as missing when nothing
  // is left.
  struct Case {
    const char* mode;
    const char* message;
  } cases[] = {
      {"Authors", "unknown browse mode: Authors"}, {"author_books: 7", "bad author id"},
      {"series_books:7x", "bad series id"},        {"tag_series:  ", "missing tag name"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(ffi_browse(config().c_str(), c.mode, 0, 0)), c.message) << c.mode;
  const std::string missing = R"({"source":"local","local_dir":"/nonexistent"})";
  // The mode is wrong as well, but with no library to open, the missing library is what gets
  // reported.
  EXPECT_EQ(error(ffi_browse(missing.c_str(), "Authors", 0, 0)).rfind("Calibre database not found at file:///nonexistent/", 0), 0u);
}

// Book 6 is by A, B and Nobody, book 5 by Nobody (no name) and then B.
TEST_F(BrowseLists, SearchListsEachBookOnceAndFiltersBySubstring) {
  // Book 5's links are deleted and written again so that Nobody comes before B. Only three books
  // get a publication date; 4, 5 and 6 stay without one.
  calibre_sql(fx.db, "UPDATE authors SET name = NULL, sort = 'Nobody' WHERE id = 3;"
                     "INSERT INTO books_authors_link(book, author) VALUES (6, 3);"
                     "DELETE FROM books_authors_link WHERE book = 5;"
                     "INSERT INTO books_authors_link(book, author) VALUES (5, 3), (5, 2);"
                     "UPDATE books SET pubdate = '1990-05-01 00:00:00+00:00' WHERE id = 1;"
                     "UPDATE books SET pubdate = '1999-12-31 00:00:00+00:00' WHERE id = 2;"
                     "UPDATE books SET pubdate = '2000-01-01 00:00:00+00:00' WHERE id = 3;"
                     "UPDATE tags SET name = 'Urban Cozy' WHERE id = 2;");
  // JSON that is valid but no object counts as a search without filters, while text that does not
  // parse is an error. The order is by sort, k1 to k6, so the ids fall from 6 to 1.
  for (const char* params : {"{}", "[]", "42"}) {
    EXPECT_EQ(ids(search(Json::parse(params))), (std::vector<std::int64_t>{6, 5, 4, 3, 2, 1})) << params;
  }
  // Found by any author, shown with the first.
  const Json nobody = search({{"author", "Nobody"}});
  // The author's name is NULL, so it is the sort, 'Nobody', that matched. Book 6 is found through
  // its third author and still shown under its first, A.
  EXPECT_EQ(ids(nobody), (std::vector<std::int64_t>{6, 5}));
  EXPECT_EQ(nobody[0]["author"], "A");
  EXPECT_EQ(nobody[1]["author"], "Unknown");
  EXPECT_EQ(nobody[1]["author_sort"], "Nobody");
  EXPECT_EQ(ids(search({{"tag", "Cozy"}})), (std::vector<std::int64_t>{3, 2, 1}));
  // "cozy" finds 'Urban Cozy' in another letter case. Descending by sort, k6, k5, k4, gives books
  // 1, 2, 3.
  EXPECT_EQ(ids(search({{"query", "tag:cozy"}, {"sort_descending", true}})), (std::vector<std::int64_t>{1, 2, 3}));
  // Both years are included to their last day: 1999-12-31 is in and 2000-01-01 is out. The books
  // without a date are left out too.
  EXPECT_EQ(ids(search({{"date_from", "1990"}, {"date_to", "1999"}})), (std::vector<std::int64_t>{2, 1}));
  // The number 990 lies before every date here, but a year of three digits finds nothing and
  // raises no error.
  EXPECT_EQ(ids(search({{"date_from", "990"}})), std::vector<std::int64_t>{});
  // The series filter orders by series, then index.
  EXPECT_EQ(ids(search({{"series", "S"}, {"sort_descending", false}})), (std::vector<std::int64_t>{3, 4, 5, 1, 2}));
  // Descending turns both keys round: S2 comes before S1, and within each the highest index leads.
  EXPECT_EQ(ids(search({{"series", "S"}, {"sort_descending", true}})), (std::vector<std::int64_t>{2, 1, 5, 4, 3}));
  // "title:" with nothing after it sets no condition, so the series filter alone selects the
  // books.
  const Json hit = search({{"query", "title:"}, {"series", "S2"}})[0];
  EXPECT_EQ(hit.size(), 10u);
  EXPECT_EQ(hit["cover_hash"], "");
  EXPECT_TRUE(hit["tags"].is_array());
}

// Tags whose names hold one another ("Urban Fantasy" holds "Fantasy") or a LIKE wildcard
// ("Sci_Fi"), and a book by three authors (book 1: Ann Aubert, then Bea Brun, then Cy Cole).
class TagDrill : public Entries {
 protected:
  void SetUp() override {
    make_library(5);
    // A book's authors are ordered by the id of their links. For book 1 links 2, 3 and 4 lead to
    // authors 2, 3 and 1, so an order by author id would wrongly put Cy Cole first. 'SciXFi' is
    // there because the pattern Sci_Fi would match it.
    calibre_sql(fx.db, R"(
      DELETE FROM books_authors_link; DELETE FROM authors; DELETE FROM books_series_link; DELETE FROM series;
      DELETE FROM books_tags_link; DELETE FROM tags; DELETE FROM comments; DELETE FROM books_publishers_link;
      INSERT INTO authors(id, name, sort) VALUES (1, 'Cy Cole', 'Cole, Cy'), (2, 'Ann Aubert', 'Aubert, Ann'),
        (3, 'Bea Brun', 'Brun, Bea');
      INSERT INTO books_authors_link(id, book, author) VALUES (1, 2, 2), (2, 1, 2), (3, 1, 3), (4, 1, 1), (5, 3, 3),
        (6, 4, 1), (7, 5, 2);
      INSERT INTO tags(id, name) VALUES (1, 'Fantasy'), (2, 'Urban Fantasy'), (3, 'Sci_Fi'), (4, 'SciXFi');
      INSERT INTO books_tags_link(book, tag) VALUES (1, 1), (2, 2), (3, 1), (3, 2), (4, 3), (5, 4);
      UPDATE books SET title = 'Title ' || id, sort = 'k' || id;)");
  }
};

TEST_F(TagDrill, ADrillListsTheBooksThatCarryTheTagAndASearchEachBookOnce) {
  using Ids = std::vector<std::int64_t>;
  // Book 3 carries both 'Fantasy' and 'Urban Fantasy', so a substring search meets it twice and
  // must list it once. The exact match drops book 2, which has only 'Urban Fantasy'. tag_exact
  // works only as JSON true, and only on the "tag" parameter: the number 1 and a "tag:" prefix in
  // the query both leave the substring match in place.
  struct Case {
    const char* name;
    Json params;
    Ids ids;
  } cases[] = {
      {"drill", {{"tag", "Fantasy"}, {"tag_exact", true}}, {1, 3}},
      {"drill_trims_and_folds_ascii_case", {{"tag", " fantasy\t"}, {"tag_exact", true}}, {1, 3}},
      {"drill_underscore_is_no_wildcard", {{"tag", "Sci_Fi"}, {"tag_exact", true}}, {4}},
      {"drill_part_of_a_name_is_no_tag", {{"tag", "Fanta"}, {"tag_exact", true}}, {}},
      {"drill_descending", {{"tag", "Fantasy"}, {"tag_exact", true}, {"sort_descending", true}}, {3, 1}},
      {"tag_filter_stays_a_substring", {{"tag", "Fantasy"}}, {1, 2, 3}},
      {"exact_only_as_true", {{"tag", "Fantasy"}, {"tag_exact", 1}}, {1, 2, 3}},
      {"tag_prefix_stays_a_substring", {{"query", "tag:Fantasy"}, {"tag_exact", true}}, {1, 2, 3}},
      {"everything", Json::object(), {1, 2, 3, 4, 5}},
      {"by_a_later_author", {{"author", "Cole"}}, {1, 4}},
      {"free_text_by_every_author", {{"query", "Aubert"}}, {1, 2, 5}},
  };
  for (const auto& c : cases) {
    const Json hits = search(c.params);
    EXPECT_EQ(ids(hits), c.ids) << c.name;
    // Each book once, with its first author.
    for (const auto& h : hits) {
      // Book 1 is the one with three authors. When it is found through Cole, its last, it must
      // still be shown under Ann Aubert.
      if (h["id"] != 1) continue;
      EXPECT_EQ(h["author"], "Ann Aubert") << c.name;
      EXPECT_EQ(h["author_sort"], "Aubert, Ann") << c.name;
    }
  }
  // A tag's drill lists as many books as its tile says.
  for (const auto& tag : browse("tags")) {
    // 'Fantasy' is on books 1 and 3, so its tile says 2. A substring search would list 3 books
    // here.
    EXPECT_EQ(search({{"tag", tag["name"]}, {"tag_exact", true}}).size(), tag["book_count"]) << tag["name"];
  }
}

// Authors as Calibre keeps them: a comma inside a name is stored as "|", and a book's authors
// are in the order of their links. Pratchett came first (id 1); "Good Omens" is by Gaiman and
// Pratchett, in that order. Dumas's sort was set by hand.
class CalibreAuthors : public Entries {
 protected:
  void SetUp() override {
    make_library(4);
    // For book 1 the link ids run against the author ids: link 2 is Gaiman, author 2, and link 3
    // is Pratchett, author 1. Its author_sort column names both people, so a reply giving 'Gaiman,
    // Neil' alone must have taken it from the first author.
    calibre_sql(fx.db, R"(
      DELETE FROM books_authors_link; DELETE FROM authors; DELETE FROM books_series_link; DELETE FROM series;
      INSERT INTO authors(id, name, sort) VALUES (1, 'Terry Pratchett', 'Pratchett, Terry'),
        (2, 'Neil Gaiman', 'Gaiman, Neil'), (3, 'de Beauvoir| Simone', 'de Beauvoir, Simone'),
        (4, 'Dumas| Alexandre| père', 'Dumas, Alexandre (elder)');
      INSERT INTO books_authors_link(id, book, author) VALUES (1, 3, 1), (2, 1, 2), (3, 1, 1), (4, 2, 3), (5, 4, 4);
      INSERT INTO series(id, name, sort) VALUES (1, 'Omens', 'Omens');
      INSERT INTO books_series_link(book, series) VALUES (1, 1), (2, 1);
      UPDATE books SET title = 'Good Omens', author_sort = 'Gaiman, Neil & Pratchett, Terry' WHERE id = 1;
      UPDATE books SET sort = 'Good Omens' WHERE id = 1; UPDATE books SET series_index = id;)");
  }
  // The "author" of the book `id` in a list of books.
  static Json author_of(const Json& books, std::int64_t id) {
    for (const auto& b : books) {
      if (b["id"] == id) return b["author"];
    }
    // Null for a book that is not listed, which differs from any expected name.
    return Json();
  }
};

TEST_F(CalibreAuthors, EveryListShowsTheFirstAuthorWithCommas) {
  // The calls are wrapped so that each runs inside the loop, under its case's name. As JSON, {4}
  // is an array with one element, but {} would be null; hence Json::array() for the search that
  // must find nothing. That search looks for "|", the stored form of the comma, which must not
  // match once names are compared as shown.
  struct Case {
    const char* name;
    std::function<Json()> shown;
    Json expected;
  } cases[] = {
      {"details_first_author", [&] { return ok(ffi_book_details(config().c_str(), 1))["author"]; }, "Neil Gaiman"},
      {"details_first_author_sort", [&] { return ok(ffi_book_details(config().c_str(), 1))["author_sort"]; },
       "Gaiman, Neil"},
      {"details_comma", [&] { return ok(ffi_book_details(config().c_str(), 2))["author"]; }, "de Beauvoir, Simone"},
      {"drill_of_the_second_author", [&] { return author_of(browse("author_books:1"), 1); }, "Neil Gaiman"},
      {"drill_sort_of_the_first_author", [&] { return browse("author_books:1")[0]["author_sort"]; }, "Gaiman, Neil"},
      {"drill_comma", [&] { return author_of(browse("author_books:4"), 4); }, "Dumas, Alexandre, père"},
      {"series_drill", [&] { return author_of(browse("series_books:1"), 2); }, "de Beauvoir, Simone"},
      {"series_drill_first_author", [&] { return author_of(browse("series_books:1"), 1); }, "Neil Gaiman"},
      {"series_list_first_author", [&] { return browse("series")[0]["author"]; }, "Gaiman, Neil"},
      {"search_hit", [&] { return author_of(search({{"query", "de Beauvoir"}}), 2); }, "de Beauvoir, Simone"},
      {"search_by_the_second_author", [&] { return author_of(search({{"author", "Pratchett"}}), 1); }, "Neil Gaiman"},
      // The author prefix and filter match the name as shown.
      {"author_prefix", [&] { return ids(search({{"query", "author:Alexandre, père"}})); }, {4}},
      {"author_filter", [&] { return ids(search({{"author", "Alexandre, p"}})); }, {4}},
      {"free_text", [&] { return ids(search({{"query", "Alexandre, père"}})); }, {4}},
      {"no_pipe_left", [&] { return ids(search({{"query", "author:|"}})); }, Json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown(), c.expected) << c.name;

  // The order does not matter here, so the names go into a set. Dumas shows that every "|" in a
  // name is replaced, and not just the first.
  std::set<Json> names;
  for (const auto& a : browse("authors")) names.insert(a["name"]);
  EXPECT_EQ(names, (std::set<Json>{"Terry Pratchett", "Neil Gaiman", "de Beauvoir, Simone", "Dumas, Alexandre, père"}));
  // The search lists a book by two authors once.
  EXPECT_EQ(ids(search({{"query", "title:Omens"}})), std::vector<std::int64_t>{1});
}

// Calibre's library view files "Émile" under E and "Ångström" under A, in any letter case;
// ASCII-only folding put them after "Zen". Books 2 and 5 differ only in case: they keep their
// order by id either way. Book 4 is by Élan, then Zola.
class UnicodeOrder : public Entries {
 protected:
  void SetUp() override {
    make_library(5);
    // The sort is copied from the title in a second statement, after the rename has had its
    // effect. Letter case and accents are mixed on purpose: in byte order 'Eagle' would come
    // before 'eagle', and 'Ångström' after 'Zen'.
    calibre_sql(fx.db, R"(
      DELETE FROM books_authors_link; DELETE FROM authors; DELETE FROM books_series_link; DELETE FROM series;
      DELETE FROM books_tags_link; DELETE FROM tags;
      UPDATE books SET title = CASE id WHEN 1 THEN 'Zen' WHEN 2 THEN 'eagle' WHEN 3 THEN 'Émile et les Étoiles'
                                       WHEN 4 THEN 'Ångström' ELSE 'Eagle' END;
      UPDATE books SET sort = title, series_index = id,
        author_sort = CASE id WHEN 1 THEN 'Ångström, Zoë' WHEN 3 THEN 'adams, Douglas'
                              WHEN 4 THEN 'Élan, Marc & Zola, Émile' ELSE 'Zola, Émile' END;
      INSERT INTO authors(id, name, sort) VALUES (1, 'Zoë Ångström', 'Ångström, Zoë'), (2, 'Émile Zola', 'Zola, Émile'),
        (3, 'Douglas adams', 'adams, Douglas'), (4, 'Marc Élan', 'Élan, Marc');
      INSERT INTO books_authors_link(id, book, author) VALUES (1, 1, 1), (2, 2, 2), (3, 3, 3), (4, 4, 4), (5, 4, 2), (6, 5, 2);
      INSERT INTO series(id, name, sort) VALUES (1, 'Zebra Saga', 'Zebra Saga'), (2, 'Étoile', 'Étoile'),
        (3, 'avalanche', 'avalanche'), (4, 'Ålesund', 'Ålesund');
      INSERT INTO books_series_link(book, series) VALUES (1, 1), (2, 2), (3, 3), (4, 4), (5, 2);
      INSERT INTO tags(id, name) VALUES (1, 'zombies'), (2, 'Épopée'), (3, 'Adventure'), (4, 'école');
      INSERT INTO books_tags_link(book, tag) VALUES (1, 1), (2, 2), (3, 3), (4, 4);)");
  }
};

TEST_F(UnicodeOrder, EveryListSortsItsTextsAsCalibresLibraryView) {
  using Ids = std::vector<std::int64_t>;
  // Accents and case are folded, so the titles run Ångström, eagle, Eagle, Émile, Zen. In the
  // descending book list the equal pair 2 and 5 stays in the order of its ids, giving 1, 3, 2, 5,
  // 4. With the series filter the index separates them, so there they do turn round: 1, 5, 2, 3,
  // 4. The filter "e" is found in all four series names.
  struct Case {
    const char* name;
    std::function<Json()> list;
    Ids ids;
  } cases[] = {
      {"books_by_title", [&] { return list(); }, {4, 2, 5, 3, 1}},
      {"books_by_title_desc", [&] { return list("", true); }, {1, 3, 2, 5, 4}},
      {"books_by_author_then_title", [&] { return list("", false, true); }, {3, 1, 4, 2, 5}},
      {"books_by_author_desc", [&] { return list("", true, true); }, {2, 5, 4, 1, 3}},
      {"authors", [&] { return browse("authors"); }, {3, 1, 4, 2}},
      {"authors_desc", [&] { return browse("authors", true); }, {2, 4, 1, 3}},
      {"series", [&] { return browse("series"); }, {4, 3, 2, 1}},
      {"series_desc", [&] { return browse("series", true); }, {1, 2, 3, 4}},
      {"series_by_author", [&] { return browse("series", true, true); }, {3, 1, 4, 2}},
      {"tags", [&] { return browse("tags"); }, {3, 4, 2, 1}},
      {"tags_desc", [&] { return browse("tags", true); }, {1, 2, 4, 3}},
      {"author_books", [&] { return browse("author_books:2"); }, {4, 2, 5}},
      {"series_books", [&] { return browse("series_books:2"); }, {2, 5}},
      {"series_books_desc", [&] { return browse("series_books:2", true); }, {2, 5}},
      {"search", [&] { return search(Json::object()); }, {4, 2, 5, 3, 1}},
      {"search_desc", [&] { return search({{"sort_descending", true}}); }, {1, 3, 2, 5, 4}},
      {"search_by_series", [&] { return search({{"series", "e"}}); }, {4, 3, 2, 5, 1}},
      {"search_by_series_desc", [&] { return search({{"series", "e"}, {"sort_descending", true}}); }, {1, 5, 2, 3, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.list()), c.ids) << c.name;
  // A group's tile is its first book in the same order: Zola's is "Ångström", not "eagle".
  for (const auto& a : browse("authors")) {
    if (a["id"] == 2) {
      // Zola has books 2, 4 and 5. Book 4 is his only as second author, but it is first by title
      // and so gives the tile; its entry is fx.books[3].
      EXPECT_EQ(a["first_book_path"], fx.root.string() + "/" + fx.books[3].path);
    }
  }
}

TEST_F(Entries, AnEmptyLibraryAnswersEmptyListsAndZero) {
  make_library();
  // The rows of authors and tags remain, only without books. They must not turn up in the lists.
  calibre_sql(fx.db, "DELETE FROM books; DELETE FROM books_authors_link; DELETE FROM books_tags_link;");
  // The exact text is checked: no books is an empty array, not null.
  EXPECT_EQ(take(ffi_list_books(config().c_str(), "", 0, 0, 0)), R"({"ok":[]})");
  EXPECT_EQ(take(ffi_book_count(config().c_str())), R"({"ok":{"books":0}})");
  EXPECT_EQ(take(ffi_browse(config().c_str(), "authors", 0, 0)), R"({"ok":[]})");
  EXPECT_EQ(take(ffi_search(config().c_str(), "{}")), R"({"ok":[]})");
}

// A metadata.db that cannot serve: a clear error from every entry, never a list in part.
TEST_F(Entries, ABrokenDatabaseGivesTheNotFoundOrUnreadableError) {
  // 300 books make a file large enough that a third of it still holds a valid header and the start
  // of the data.
  make_library(300);
  const std::string good = testing::read_file(fx.db);
  // Each case builds its file only when the loop reaches it. A missing file and a directory in its
  // place are "not found", an empty file has a message of its own, and whatever has content but
  // cannot be used is "unreadable".
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* prefix;
  } cases[] = {
      {"missing", [&] { fs::remove(fx.db); }, "Calibre database not found at file://"},
      {"zero_bytes", [&] { testing::write_file(fx.db, ""); }, "The Calibre database at file://"},
      {"directory", [&] { fs::create_directory(fx.db); }, "Calibre database not found at file://"},
      {"garbage", [&] { testing::write_file(fx.db, std::string(100000, '\x5a')); }, "Calibre database unreadable: "},
      {"truncated", [&] { testing::write_file(fx.db, good.substr(0, good.size() / 3)); }, "Calibre database unreadable: "},
      {"header_only", [&] { testing::write_file(fx.db, good.substr(0, 100)); }, "Calibre database unreadable: "},
      {"table_missing",
       [&] {
         // The loop has just removed the file, so a case that changes the schema first puts the
         // sound copy back.
         testing::write_file(fx.db, good);
         calibre_sql(fx.db, "DROP TABLE books_tags_link;");
       },
       "Calibre database unreadable: no such table: books_tags_link"},
      {"column_missing",
       [&] {
         testing::write_file(fx.db, good);
         // SQLite will not drop a column that a view, trigger or index still uses, so those go
         // first.
         calibre_sql(fx.db, "DROP VIEW meta; DROP TRIGGER books_insert_trg; DROP TRIGGER books_update_trg; "
                            "DROP INDEX books_idx; ALTER TABLE books DROP COLUMN sort;");
       },
       "Calibre database unreadable: no such column: "},
  };
  for (const auto& c : cases) {
    // remove_all and not remove: an earlier case leaves a directory under this name.
    fs::remove_all(fx.db);
    c.make();
    // Both calls are made before the loop body runs for the first time, on the same broken file.
    for (char* reply : {ffi_list_books(config().c_str(), "", 0, 0, 0), ffi_search(config().c_str(), "{}")}) {
      const std::string message = error(reply);
      EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << c.name << ": " << message;
      // No word of the program's inner steps, as "backup: " or a function's "()", reaches the user.
      EXPECT_EQ(message.find(": backup"), std::string::npos) << c.name << ": " << message;
      EXPECT_EQ(message.find("()"), std::string::npos) << c.name << ": " << message;
    }
  }
}

TEST_F(Entries, CachedBytesThatAStatementFindsMalformedAreReadAgain) {
  make_library(20);
  const std::string good = testing::read_file(fx.db);
  // With "fresh" at "0" a call may answer from the bytes that an earlier call kept.
  const std::string kept = config({{"fresh", "0"}});
  // Bytes whose books count, but whose tags no statement can read, go into the cache.
  testing::write_file(fx.db, testing::with_damaged_table(fx.db, "tags"));
  // Counting books does not touch the damaged tags, so the call succeeds and its bytes are kept.
  ASSERT_EQ(ok(ffi_book_count(kept.c_str()))["books"], 20);
  // From here on the file is sound and only the cached copy is damaged.
  testing::write_file(fx.db, good);
  // The tags query hits the damage in the cached bytes. It must then read the file again and
  // answer from that, without showing the user an error about a library that is whole.
  const Json tags = ok(ffi_browse(kept.c_str(), "tags", 0, 0));
  EXPECT_FALSE(tags.empty());
  // Bytes just read that are malformed are the library's own: the user is told.
  testing::write_file(fx.db, testing::with_damaged_table(fx.db, "tags"));
  // The same damage with "fresh" set: a second reading could bring nothing better, so the error
  // stands.
  EXPECT_EQ(error(ffi_browse(config().c_str(), "tags", 0, 0)),
            "Calibre database unreadable: database disk image is malformed");
}

TEST_F(Entries, AnAnswerOfAnEarlierStateSaysSoAfterItsRows) {
  make_library(400);
  // A WAL library: its writer commits beside a read, which no lock of a reader holds back.
  testing::calibre_sql(fx.db, "PRAGMA journal_mode=WAL");
  const std::string first = take(ffi_list_books(config().c_str(), "", 0, 0, 0));
  // The usual reply ends right after its rows. This is the baseline, both for the rows and for the
  // missing warning.
  ASSERT_TRUE(first.ends_with("]}")) << first.substr(first.size() - 100);
  // These limits apply to the whole process. Two seconds each let the load give up on a steady
  // state soon enough for a test.
  set_load_time_limits_for_tests(std::chrono::seconds(2), std::chrono::seconds(2));
  std::string kept;
  {
    // Commits go on inside reads for as long as this object lives, so the block ends them before
    // anything is checked.
    const testing::CommitsInsideReads busy(fx.db);
    kept = take(ffi_list_books(config().c_str(), "", 0, 0, 0));
  }
  // Put back before any ASSERT can leave the test, or the tests that follow would run with the
  // short limits.
  set_load_time_limits_for_tests(kLoadTimeLimit, kLoadTimeLimit);
  const std::string warning =
      R"(,"warning":"Calibre is writing the library — this is the library as it was less than a minute ago; )"
      R"(Reload shows the latest once Calibre is done"})";
  ASSERT_TRUE(kept.ends_with(warning)) << kept.substr(kept.size() - 200);
  // The warning's text brings the closing brace with it. What precedes it must therefore equal the
  // first reply without its last character: the same rows, byte for byte, with no trace of the
  // writer.
  EXPECT_EQ(kept.substr(0, kept.size() - warning.size()), first.substr(0, first.size() - 1));
  const std::string after = take(ffi_list_books(config().c_str(), "", 0, 0, 0));
  EXPECT_TRUE(after.ends_with("]}"));
  // With the writer gone, the next load shows what it had written and carries no warning.
  EXPECT_NE(after.find("Busy "), std::string::npos);
}

TEST_F(Entries, ConcurrentCallsGetTheSameAnswers) {
  make_library(500);
  // This configuration has no "fresh" key, so calls with it can share cached bytes.
  const std::string cfg = print_json(Json{{"source", "local"}, {"local_dir", fx.root.string()}});
  const std::string expected = take(ffi_list_books(cfg.c_str(), "", 0, 0, 0));
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Odd threads force a new reading while even ones may use the cache, so both ways run side
        // by side on one library.
        const std::string c = t % 2 ? print_json(Json{{"source", "local"}, {"local_dir", fx.root.string()}, {"fresh", "1"}}) : cfg;
        if (take(ffi_list_books(c.c_str(), "", 0, 0, 0)) == expected) ++same;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 5 calls each. Matches are counted in an atomic and checked once after the
  // joins, so nothing is asserted from inside a thread.
  EXPECT_EQ(same, 40);
}

// Every entry on a library of the size the program is built for.
TEST_F(Entries, AnswerAHundredThousandBookLibrary) {
  make_library(100000);
  const Json books = list();
  ASSERT_EQ(books.size(), 100000u);
  std::set<std::int64_t> seen;
  for (const auto& b : books) seen.insert(b["id"].get<std::int64_t>());
  // The size alone could hide a book listed twice in place of another; 100,000 distinct ids rule
  // that out.
  EXPECT_EQ(seen.size(), 100000u);
  EXPECT_EQ(ok(ffi_book_count(config().c_str()))["books"], 100000);
  EXPECT_EQ(list("", true, false, true).size(), 100000u);

  // A book from deep inside the list. Its title and first author are compared with what the
  // generator recorded for it.
  const auto& sample = fx.books[77776];
  const Json d = ok(ffi_book_details(config().c_str(), sample.id));
  EXPECT_EQ(d["title"], sample.title);
  EXPECT_EQ(d["author"], sample.authors.front());
  const Json authors = browse("authors");
  std::uint64_t links = 0;
  // A book with two authors counts once for each of them. The sum over all authors must therefore
  // equal the number of author links generated, not the number of books; a lost or doubled link
  // changes it.
  for (const auto& a : authors) links += a["book_count"].get<std::uint64_t>();
  std::uint64_t expected_links = 0;
  for (const auto& b : fx.books) expected_links += b.authors.size();
  EXPECT_EQ(links, expected_links);
  EXPECT_FALSE(browse("series", false, true).empty());
  EXPECT_FALSE(browse("tags").empty());
  EXPECT_FALSE(browse("author_books:" + std::to_string(authors[0]["id"].get<std::int64_t>())).empty());
  const Json hits = search({{"tag", "Fantasy"}});
  EXPECT_GT(hits.size(), 1000u);
  for (const auto& h : hits) {
    bool tagged = false;
    // The filter matches part of a name, so a tag that merely contains "Fantasy" counts too.
    for (const auto& t : h["tags"]) tagged |= t.get<std::string>().find("Fantasy") != std::string::npos;
    // Stops at the first wrong hit, as there may be thousands.
    ASSERT_TRUE(tagged) << h.dump();
  }
  EXPECT_GE(search({{"query", "Panic"}}).size(), 1u);
}

}  // namespace
}  // namespace shelvix
