/*
 * Checks the generated Calibre libraries that other tests build on: that a seed reproduces them,
 * that they contain awkward rows, that callers' files land in the right places, and that edits go
 * through the database's triggers. Each test writes a library into its own temporary folder and
 * compares the returned book list and the files on disk with the database. The database is read
 * through scalar, which opens a fresh connection for each query.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "calibre_fixture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

// Gives the first column of the first row as text, so numbers are compared as strings such as "0".
// An SQL null becomes the word NULL; when no row comes back, the result is the connection's error
// message.
std::string scalar(const fs::path& db, const char* sql) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  // Counting rows goes through the index collated PYNOCASE.
  sqlite3_collation_needed(h, nullptr, [](void*, sqlite3* d, int, const char* name) {
    // Whatever collation SQLite asks for is registered as a plain byte comparison. The counts do
    // not depend on the order, so it need not match Calibre's.
    sqlite3_create_collation(d, name, SQLITE_UTF8, nullptr,
                             [](void*, int n1, const void* a, int n2, const void* b) { return std::string_view(static_cast<const char*>(a), n1).compare(std::string_view(static_cast<const char*>(b), n2)); });
  });
  sqlite3_stmt* st = nullptr;
  std::string out = "?";
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(st, 0);
    // The text belongs to the statement and has to be copied before it is finalized.
    out = t ? reinterpret_cast<const char*>(t) : "NULL";
  } else {
    out = sqlite3_errmsg(h);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

TEST(CalibreFixture, WritesTheSameLibraryForTheSameSeed) {
  testing::TempDir dir;
  // The first two share a seed and have to agree book by book; the third differs only in its seed.
  auto a = testing::write_calibre_library(dir / "a", {.books = 50, .seed = 9});
  auto b = testing::write_calibre_library(dir / "b", {.books = 50, .seed = 9});
  auto c = testing::write_calibre_library(dir / "c", {.books = 50, .seed = 10});
  ASSERT_EQ(a.books.size(), 50u);
  for (std::size_t i = 0; i < a.books.size(); ++i) {
    EXPECT_EQ(a.books[i].id, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(a.books[i].title, b.books[i].title);
    EXPECT_EQ(a.books[i].path, b.books[i].path);
    EXPECT_TRUE(fs::is_directory(a.root / a.books[i].path)) << a.books[i].path;
  }
  bool differs = false;
  // One differing title is enough, since separate seeds may still pick the same title for some
  // books.
  for (std::size_t i = 0; i < a.books.size(); ++i) differs |= a.books[i].title != c.books[i].title;
  EXPECT_TRUE(differs);
  // Two books are too few and are refused; the smallest library written in these tests has three.
  EXPECT_THROW(testing::write_calibre_library(dir / "d", {.books = 2}), std::invalid_argument);
}

// What the readers' tests rely on being in a generated library.
TEST(CalibreFixture, HoldsTheAwkwardCasesOfRealLibraries) {
  testing::TempDir dir;
  // Without folders, two thousand books cost database rows only. The checks below mostly ask that
  // a kind of row occurs at all, not how often.
  auto fx = testing::write_calibre_library(dir / "lib", {.books = 2000, .folders = false});
  const auto& db = fx.db;
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM books"), "2000");
  EXPECT_NE(scalar(db, "SELECT count(*) FROM (SELECT book FROM books_authors_link GROUP BY book HAVING count(*) > 1)"), "0");
  // The cast drops the fraction, so an index of 1.5 is compared with 1 and counted. A null index
  // compares as null and is left to the next query.
  EXPECT_NE(scalar(db, "SELECT count(*) FROM books WHERE series_index <> CAST(series_index AS INTEGER)"), "0");
  EXPECT_NE(scalar(db, "SELECT count(*) FROM books WHERE series_index IS NULL"), "0");
  EXPECT_NE(scalar(db, "SELECT count(*) FROM books WHERE pubdate IS NULL"), "0");
  EXPECT_NE(scalar(db, "SELECT count(*) FROM books WHERE author_sort IS NULL"), "0");
  EXPECT_NE(scalar(db, "SELECT count(*) FROM books WHERE title GLOB '*[$`;|]*'"), "0");
  // In SQL a doubled quote inside a string stands for one, so the first pattern looks for an
  // apostrophe and the second for a double quote.
  EXPECT_NE(scalar(db, "SELECT count(*) FROM books WHERE title LIKE '%''%' OR title LIKE '%\"%'"), "0");
  // length counts characters in text but bytes in a blob, so the two differ once a title holds a
  // character outside ASCII: é is 1 against 2.
  EXPECT_NE(scalar(db, "SELECT count(*) FROM books WHERE length(CAST(title AS BLOB)) > length(title)"), "0");
  EXPECT_NE(scalar(db, "SELECT count(*) FROM tags WHERE name LIKE '%, %'"), "0");
  EXPECT_NE(scalar(db, "SELECT count(*) FROM comments WHERE text LIKE '<div>%&amp;%'"), "0");
  EXPECT_NE(scalar(db, "SELECT count(*) FROM identifiers WHERE type = 'isbn'"), "0");
  // No epub callback was given, so no book has a format recorded.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM data"), "0");
  // Calibre's own names, and an index whose collation only Calibre registers.
  for (const char* table : {"books", "authors", "books_authors_link", "series", "books_series_link", "tags",
                            "books_tags_link", "publishers", "books_publishers_link", "comments", "data", "identifiers",
                            "ratings", "languages"}) {
    EXPECT_EQ(scalar(db, ("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + std::string(table) + "'").c_str()), "1")
        << table;
  }
  EXPECT_NE(scalar(db, "SELECT sql FROM sqlite_master WHERE name = 'books_title_pyidx'").find("PYNOCASE"), std::string::npos);
  EXPECT_EQ(scalar(db, "SELECT path FROM books WHERE id = 1"), fx.books[0].path);
  // The folder name carries the book's id in parentheses.
  EXPECT_NE(fx.books[0].path.find(" (1)"), std::string::npos);
}

TEST(CalibreFixture, WritesTheCallersFilesAndRecordsTheEpubs) {
  testing::TempDir dir;
  auto fx = testing::write_calibre_library(
      dir / "lib", {.books = 4,
                    .cover = [](const testing::FixtureBook& b) -> std::optional<std::string> {
                      // Returning nothing leaves this book without a cover, which must show in
                      // three places: the returned book, the missing cover.jpg and the has_cover
                      // column.
                      if (b.id == 2) return std::nullopt;
                      return "jpeg of " + std::to_string(b.id);
                    },
                    .epub = [](const testing::FixtureBook& b) { return std::optional<std::string>(std::string(100 + b.id, 'e')); }});
  for (const auto& b : fx.books) {
    EXPECT_EQ(b.has_cover, b.id != 2);
    EXPECT_EQ(fs::exists(fx.root / b.path / "cover.jpg"), b.id != 2);
    // Each EPUB's size is 100 plus the id, 101 to 104, so a file written to the wrong book's
    // folder would be noticed.
    EXPECT_EQ(fs::file_size(fx.root / b.path / (b.file_name + ".epub")), 100u + b.id);
  }
  EXPECT_EQ(scalar(fx.db, "SELECT group_concat(has_cover) FROM books"), "1,0,1,1");
  EXPECT_EQ(scalar(fx.db, "SELECT group_concat(format || ':' || uncompressed_size) FROM data ORDER BY book"),
            "EPUB:101,EPUB:102,EPUB:103,EPUB:104");
  EXPECT_EQ(scalar(fx.db, "SELECT name FROM data WHERE book = 3"), fx.books[2].file_name);
}

TEST(CalibreFixture, ShapesRowsThroughCalibresTriggers) {
  testing::TempDir dir;
  auto fx = testing::write_calibre_library(dir / "lib", {.books = 3, .folders = false});
  // Only titles are set here. The sort value checked next is not written by this statement, so it
  // has to come from a trigger, and the inserted row brings the count from 3 to 4.
  testing::calibre_sql(fx.db, "UPDATE books SET title = 'Renamed' WHERE id = 1; INSERT INTO books(title) VALUES('New');");
  EXPECT_EQ(scalar(fx.db, "SELECT sort FROM books WHERE id = 1"), "Renamed");
  EXPECT_EQ(scalar(fx.db, "SELECT count(*) FROM books"), "4");
  EXPECT_THROW(testing::calibre_sql(fx.db, "SELECT nonsense("), std::runtime_error);
}

}  // namespace
}  // namespace shelvix
