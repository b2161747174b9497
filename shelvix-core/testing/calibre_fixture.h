// Test support: generated Calibre libraries. A metadata.db with Calibre's own tables, columns,
// indexes (one with a collation readers never register), triggers and a view, filled with
// deterministic, awkward text (several authors, fractional series indexes, HTML comments,
// NULLs, non-ASCII, quotes, shell metacharacters), and the "Author/Title (id)" book folders.
// Cover and EPUB bytes come from the caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct sqlite3;

namespace shelvix::testing {

// One generated book as it was stored.
struct FixtureBook {
  std::int64_t id = 0;
  std::string title;
  std::string sort;                  // the title's sort text ("Hobbit, The")
  std::vector<std::string> authors;       // names, in link order; the first names the folder
  std::vector<std::string> author_sorts;  // each author's "Last, First"
  std::optional<std::string> author_sort;  // the book's "Last, First & Last, First"; now and then NULL
  std::optional<std::string> series;
  std::optional<double> series_index;  // nothing: stored as NULL
  std::vector<std::string> tags;
  std::optional<std::string> publisher;
  std::optional<std::string> comment;  // HTML, as Calibre keeps it
  std::optional<std::string> isbn;
  std::string timestamp;
  std::optional<std::string> pubdate;
  std::string path;       // "Author/Title (id)", relative to the library
  std::string file_name;  // "Title - Author": the stem of the book's files
  bool has_cover = false;
  std::optional<std::size_t> epub_size;
};

// Bytes of one of a book's files, or nothing for none.
using BookFile = std::function<std::optional<std::string>(const FixtureBook&)>;

struct CalibreFixtureSpec {
  std::size_t books = 20;  // 3 to 200,000
  std::uint64_t seed = 1;
  bool folders = true;  // make the book folders; a benchmark of the database alone skips them
  BookFile cover = {};  // written as cover.jpg; sets has_cover
  BookFile epub = {};   // written as file_name + ".epub" and recorded in the data table
};

struct CalibreFixture {
  std::filesystem::path root;      // the library folder
  std::filesystem::path db;        // root / "metadata.db"
  std::vector<FixtureBook> books;  // books[i].id == i + 1
};

// Writes a library into `root` (made if missing). Throws on any failure.
CalibreFixture write_calibre_library(const std::filesystem::path& root, const CalibreFixtureSpec& spec = {});

// Runs SQL on a fixture's database with the functions and the collation that Calibre's
// triggers and indexes need, for tests that shape particular rows. Throws on failure.
void calibre_sql(const std::filesystem::path& db, const std::string& sql);
// Those functions and that collation, on a connection of the caller's.
void register_calibre_functions(sqlite3* db);

// One transaction as Calibre commits it, for tests that land one inside a read of the library.
struct CalibreCommit {
  const char* name;
  std::string sql;
};
// A book added with a long description (the file grows), the first fifty books removed (their
// pages freed, the file keeps its size), a tag renamed to a name of the same length, and half the
// descriptions removed and the file vacuumed (it shrinks) with no journal on disk.
std::vector<CalibreCommit> calibre_commits();

// A commit on a thread of its own, with a busy handler as Calibre's connection has (10 s): a
// reader that holds SQLite's shared lock holds it back, and the commit lands once the reader lets
// go. wait_started() returns once the commit has landed or waits for a lock, so a read's hook can
// place a commit inside the read without waiting for a read that waits for it.
class LandingCommit {
 public:
  // `landed` runs on the commit's thread once it has landed.
  LandingCommit(std::filesystem::path db, std::string sql, std::function<void()> landed = {});
  ~LandingCommit();  // waits for the commit to land or fail
  LandingCommit(const LandingCommit&) = delete;
  LandingCommit& operator=(const LandingCommit&) = delete;

  void wait_started();
  bool done();
  // Waits for the commit to land; throws what kept it from landing.
  void finish();

 private:
  static int busy(void* self, int tries);

  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false, waiting_ = false;
  std::string error_;
  std::thread thread_;
};

// Lands a commit on the database at `db` the first time a read of a database has its first
// chunk in (the hook of base/db_header.h, removed again with this object), and keeps the file's
// bytes from before and after it. The commit runs as another connection of Calibre's would: a
// read that holds SQLite's shared lock holds it back until the read ends.
class CommitInsideRead {
 public:
  CommitInsideRead(std::filesystem::path db, std::string sql);
  ~CommitInsideRead();
  CommitInsideRead(const CommitInsideRead&) = delete;
  CommitInsideRead& operator=(const CommitInsideRead&) = delete;

  // Waits for the commit, if one began, to land.
  bool landed() const;
  // Whether `bytes` are the database as Calibre committed it, before or after the commit.
  bool committed_state(std::string_view bytes) const { return bytes == before_ || bytes == after_; }

 private:
  std::filesystem::path db_;
  std::string sql_, before_, after_;
  std::unique_ptr<LandingCommit> commit_;
};

// A writer that commits while every read of a database runs, as one busy for the whole patience
// of a load is: the first book's title becomes "Busy N" inside the Nth read (through the hook of
// base/db_header.h, removed again with this object), for `reads` reads, or for good. A read that
// holds SQLite's shared lock holds each commit back until it ends.
class CommitsInsideReads {
 public:
  explicit CommitsInsideReads(std::filesystem::path db, std::optional<int> reads = std::nullopt);
  ~CommitsInsideReads();
  CommitsInsideReads(const CommitsInsideReads&) = delete;
  CommitsInsideReads& operator=(const CommitsInsideReads&) = delete;
  // The commits that have landed, once the last one begun has (call it between reads).
  int landed() const;
  // The reads that got their first chunk in meanwhile.
  int reads() const { return reads_seen_; }

 private:
  std::filesystem::path db_;
  std::optional<int> reads_;
  int started_ = 0;
  std::atomic<int> reads_seen_{0};
  std::atomic<int> landed_{0};
  std::unique_ptr<LandingCommit> commit_;
};

// The bytes of the database at `db` with the root page of `table` overwritten: the books still
// count, but a statement that reads the table finds the database malformed.
std::string with_damaged_table(const std::filesystem::path& db, const std::string& table);

// Calibre in the middle of a large write: a transaction on the database whose changes (every
// title made kUncommittedTitle + its id) outgrew a tiny page cache, so that part of them is
// already in the file while metadata.db-journal holds the originals. Rolled back when it ends
// unless ended before. Throws when the database cannot be written.
inline constexpr const char* kUncommittedTitle = "Never Committed ";
class CalibreWriter {
 public:
  explicit CalibreWriter(const std::filesystem::path& db);
  ~CalibreWriter();
  CalibreWriter(const CalibreWriter&) = delete;
  CalibreWriter& operator=(const CalibreWriter&) = delete;
  void rollback();

 private:
  sqlite3* db_ = nullptr;
};

// The same writer as a process of its own (the lab's writer of lab_writer.h, left after its
// spill step), as Calibre is: it holds its transaction while it lives, and kill() leaves the
// files as a crash leaves them. Returns once its pages have spilled; throws when it cannot get
// so far.
class LabWriter;
class CalibreWriterProcess {
 public:
  explicit CalibreWriterProcess(const std::filesystem::path& db);
  ~CalibreWriterProcess();  // rolls back, unless killed
  CalibreWriterProcess(const CalibreWriterProcess&) = delete;
  CalibreWriterProcess& operator=(const CalibreWriterProcess&) = delete;
  void kill();

 private:
  std::unique_ptr<LabWriter> writer_;
};

// The rows a load shows of a library (every book's id and title, every tag), for comparing one
// state with another.
std::string library_rows(sqlite3* db);
// Those rows as SQLite itself reads the files of the database at `db` (with its journal or log
// beside it, when there is one), from a private copy of them, taken while nothing writes.
std::string library_rows_as_sqlite_reads(const std::filesystem::path& db);

}  // namespace shelvix::testing
