/*
 * Tests open_metadata_bytes, which turns the bytes of a SQLite file into an in-memory connection,
 * and StatementDeadline, which bounds how long statements on it may run. The helpers build a real
 * database on disk, close it and return the file's bytes. The fixture keeps two folders apart:
 * databases are built in src while TMPDIR points at tmp, so a file the loader leaves behind shows
 * up in tmp. The cases query the connection for content and settings, or check the error for input
 * that is empty, not a database, cut short or too large.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "db/memdb.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

using testing::TempDir;

// ASSERT_EQ returns from this helper only, so after a failed statement the caller runs on with the
// failure recorded.
void exec(sqlite3* db, const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db); }

// Orders by raw bytes, case included, so 'a' sorts after 'B'. Building the index needs only a
// consistent order.
int nocase(void*, int n1, const void* a, int n2, const void* b) {
  return std::string_view(static_cast<const char*>(a), n1).compare(std::string_view(static_cast<const char*>(b), n2));
}

// A small database shaped like Calibre's: an index with a collation the reader never
// registers, and a view that calls a function.
std::string make_db_bytes(const fs::path& dir, int filler_rows = 0) {
  const auto path = dir / "source.db";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_create_collation(db, "PYNOCASE", SQLITE_UTF8, nullptr, nocase);
  // page_size has to come before the first table is written. shout is not registered here, which
  // CREATE VIEW accepts because SQLite looks functions up when the view is used.
  exec(db, "PRAGMA page_size=4096;"
           "CREATE TABLE books(id INTEGER PRIMARY KEY, title TEXT);"
           "CREATE INDEX books_idx ON books(title COLLATE PYNOCASE);"
           "INSERT INTO books(title) VALUES('Dune'),('Emma');"
           "CREATE VIEW shouty AS SELECT shout(title) AS t FROM books;"
           "CREATE TABLE filler(b BLOB);");
  // Two 3000-byte blobs do not fit in one 4096-byte page, so each row takes a leaf page of its
  // own: 50 rows add about 200 KB.
  for (int i = 0; i < filler_rows; ++i) exec(db, "INSERT INTO filler VALUES(zeroblob(3000));");
  sqlite3_close(db);
  return testing::read_file(path);
}

std::vector<std::string> meta_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (e.path().filename().string().rfind("shelvix-meta-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

class OpenMetadataBytes : public ::testing::Test {
 protected:
  TempDir src;
  TempDir tmp;
  // Members are built in declaration order, so tmp has to stand above this line.
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
};

TEST_F(OpenMetadataBytes, OpensTheDatabaseInMemoryAndWritesNoFile) {
  // The temporary string is gone when this statement ends, so the queries below work only if the
  // one-argument form keeps its own bytes.
  auto db = open_metadata_bytes(make_db_bytes(src.path()));
  ASSERT_TRUE(db.ok()) << core_error_display(db.error());
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db->get(), "SELECT title FROM books ORDER BY id", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "Dune");
  sqlite3_finalize(st);
  sqlite3_vfs* vfs = nullptr;
  ASSERT_EQ(sqlite3_file_control(db->get(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs), SQLITE_OK);
  EXPECT_STREQ(vfs->zName, "memdb");  // in memory
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(OpenMetadataBytes, ReadsStraightFromTheBytesItIsGivenAndNeverWritesThem) {
  const auto bytes = std::make_shared<const std::string>(make_db_bytes(src.path()));
  const std::string before = *bytes;
  auto db = open_metadata_bytes(*bytes, bytes);
  ASSERT_TRUE(db.ok()) << core_error_display(db.error());
  sqlite3_int64 size = 0;
  // Without a copy of its own the database's one contiguous image is the caller's buffer.
  EXPECT_EQ(sqlite3_serialize(db->get(), "main", &size, SQLITE_SERIALIZE_NOCOPY),
            reinterpret_cast<const unsigned char*>(bytes->data()));
  EXPECT_EQ(static_cast<std::size_t>(size), bytes->size());
  EXPECT_EQ(sqlite3_exec(db->get(), "INSERT INTO books(title) VALUES('Ulysses')", nullptr, nullptr, nullptr), SQLITE_READONLY);
  EXPECT_EQ(*bytes, before);
}

TEST_F(OpenMetadataBytes, ACraftedSchemaCannotRunFunctionsThroughAView) {
  auto db = open_metadata_bytes(make_db_bytes(src.path()));
  ASSERT_TRUE(db.ok());
  int defensive = -1, trusted = -1;
  // Passing -1 reports the setting without changing it.
  sqlite3_db_config(db->get(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
  sqlite3_db_config(db->get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted);
  EXPECT_EQ(defensive, 1);
  EXPECT_EQ(trusted, 0);
  // Any function not marked innocuous (as a crafted view would want) is refused inside the schema.
  sqlite3_create_function(db->get(), "shout", 1, SQLITE_UTF8, nullptr,
                          [](sqlite3_context* c, int, sqlite3_value** v) { sqlite3_result_value(c, v[0]); }, nullptr, nullptr);
  char* err = nullptr;
  EXPECT_NE(sqlite3_exec(db->get(), "SELECT * FROM shouty", nullptr, nullptr, &err), SQLITE_OK);
  ASSERT_NE(err, nullptr);
  // The text matters: an unregistered function would fail too, but with "no such function", which
  // would prove nothing about the schema setting.
  EXPECT_NE(std::string(err).find("unsafe use of shout"), std::string::npos) << err;
  sqlite3_free(err);
}

TEST_F(OpenMetadataBytes, CountsRowsThroughAnIndexWhoseCollationIsCalibres) {
  auto db = open_metadata_bytes(make_db_bytes(src.path()));
  ASSERT_TRUE(db.ok());
  sqlite3_stmt* st = nullptr;
  // The planner counts through the smallest index, here the one collated PYNOCASE.
  ASSERT_EQ(sqlite3_prepare_v2(db->get(), "SELECT count(*) FROM books", -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db->get());
  // Counting index entries compares no titles, so the missing collation is not needed.
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  sqlite3_finalize(st);
}

// The bytes of a database file made by running `sql`.
std::string bytes_of_db(const fs::path& path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec(db, sql);
  sqlite3_close(db);
  return testing::read_file(path);
}

TEST_F(OpenMetadataBytes, OpensAWalModeDatabaseAndLeavesNoSiblingFiles) {
  const std::string bytes = bytes_of_db(
      src.path() / "wal.db",
      "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2); PRAGMA wal_checkpoint(TRUNCATE);");
  // Byte 18 of the header is the write version, 2 for WAL. The checkpoint moved the rows into the
  // main file, so these bytes are complete without a log.
  ASSERT_EQ(bytes[18], 2);
  auto mem = open_metadata_bytes(bytes);
  ASSERT_TRUE(mem.ok()) << core_error_display(mem.error());
  // SQLite cannot use a deserialized image that is still marked as WAL, so a successful query
  // shows the mark was dealt with.
  EXPECT_EQ(sqlite3_exec(mem->get(), "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(meta_files(tmp.path()).empty());
}

TEST_F(OpenMetadataBytes, AStatementThatWouldRunForeverIsInterruptedAtItsDeadline) {
  // "books" as an endless recursive view: counting it never ends on its own.
  auto mem = open_metadata_bytes(bytes_of_db(
      src.path() / "endless.db",
      "CREATE VIEW books AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n AS id FROM r;"));
  ASSERT_TRUE(mem.ok());
  const auto start = std::chrono::steady_clock::now();
  {
    StatementDeadline limit(mem->get(), std::chrono::milliseconds(200));
    // Without the interrupt this call would not return, so a broken deadline shows up as a hang
    // here.
    EXPECT_EQ(sqlite3_exec(mem->get(), "SELECT count(*) FROM books", nullptr, nullptr, nullptr), SQLITE_INTERRUPT);
    EXPECT_STREQ(sqlite3_errmsg(mem->get()), "interrupted");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Past its scope the connection runs statements without a limit again.
  EXPECT_EQ(sqlite3_exec(mem->get(), "SELECT 1", nullptr, nullptr, nullptr), SQLITE_OK);
}

TEST_F(OpenMetadataBytes, RefusesBadInputWithTheRightErrorAndCleansUp) {
  auto empty = open_metadata_bytes("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(core_error_display(empty.error()),
            "The Calibre database is an empty file.\nCheck Settings \u2192 SMB server and Calibre path.");

  // Long enough to pass as a non-empty file, but without SQLite's header string, so the refusal
  // has to come from the content.
  auto garbage = open_metadata_bytes(std::string(8192, 'x'));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().kind, CoreError::Kind::Unreadable);
  EXPECT_EQ(garbage.error().detail, "file is not a database");

  auto truncated = make_db_bytes(src.path(), 50);
  // About 54 pages shrink to 18. The header survives, but most of the filler leaves, written last,
  // are cut off.
  truncated.resize(truncated.size() / 3);
  auto cut = open_metadata_bytes(truncated);
  if (cut.ok()) {  // SQLite may copy a cut file; reading it must then fail cleanly
    EXPECT_NE(sqlite3_exec(cut->get(), "SELECT count(*) FROM filler", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  EXPECT_TRUE(meta_files(tmp.path()).empty());
}

TEST_F(OpenMetadataBytes, RefusesMoreThanTheLimitWithoutTouchingTheBytes) {
  static_assert(kMaxMetadataBytes == 536870911);
  // Unreadable memory: the size must be refused before a single byte is looked at.
  const std::size_t len = kMaxMetadataBytes + 1;
  // PROT_NONE makes any read of the range crash the test, and MAP_NORESERVE avoids setting aside
  // swap for 512 MiB.
  void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto r = open_metadata_bytes(std::string_view(static_cast<const char*>(p), len), nullptr);
  // Unmapped before the assertions, since a failing ASSERT returns at once and would skip it.
  munmap(p, len);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(core_error_display(r.error()), "Calibre database unreadable: unusable size 536870912");
}

TEST_F(OpenMetadataBytes, NeedsNoTemporaryFolder) {
  // Overrides the fixture's TMPDIR with a path that is never created, so an attempt to put a file
  // there would fail.
  testing::ScopedEnv missing("TMPDIR", (tmp.path() / "missing").string());
  auto r = open_metadata_bytes(make_db_bytes(src.path()));
  ASSERT_TRUE(r.ok()) << core_error_display(r.error());
}

}  // namespace
}  // namespace shelvix
