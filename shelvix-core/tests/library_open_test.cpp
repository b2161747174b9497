/*
 * These tests drive open_library_cached against a local folder that holds metadata.db and check
 * which bytes each load serves, how often the file is read, what stays cached and what last_diag
 * reports. The fixture prepares one library of three books and one of five, so the number of books
 * in an answer tells which file it came from. Reads are held by a gate that the hooks call,
 * requests that must overlap run on threads of their own, and the age of cached bytes is moved by
 * a test clock instead of by waiting. Hooks and time limits outlive a single test, so TearDown
 * resets them and opens the gate before the fixture's threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/db_header.h"
#include "bounded.h"
#include "calibre_fixture.h"
#include "db/library_open.h"
#include "sandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace shelvix {
namespace {

std::int64_t books_in(const OpenLibrary& lib) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(lib.db.get(), "SELECT count(*) FROM books", -1, &st, nullptr);
  sqlite3_step(st);
  const auto n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

// Holds the first `holds` local reads of metadata.db, as a dead mount would, until released;
// later reads pass.
class ReadGate {
 public:
  explicit ReadGate(int holds) : holds_(holds) {}
  void enter() {
    // The count goes up before the wait, so a test can poll entered() to learn that a read is now
    // held. The wait gives up the mutex, which lets later reads come in and be counted meanwhile.
    // With one hold, the first read waits and the second finds holds_ at 0 and returns.
    std::unique_lock lock(m_);
    ++entered_;
    if (holds_ == 0) return;
    --holds_;
    cv_.wait(lock, [&] { return released_; });
  }
  void release() {
    std::lock_guard lock(m_);
    // The flag stays set: after a release, a read that still uses up a hold finds the condition
    // already true and does not stop.
    released_ = true;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard lock(m_);
    return entered_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Reads still to be held; it counts down as they arrive and stops at 0.
  int holds_;
  int entered_ = 0;
  bool released_ = false;
};

// Requests of one library at once, each on a thread of its own.
class RequestsAtOnce {
 public:
  // Joins even when a failed ASSERT leaves the test early, since destroying a joinable std::thread
  // ends the program.
  ~RequestsAtOnce() { join(); }
  // Must be called from one thread, as the containers have no lock. Each new thread writes only
  // the slot made for it here and owns its configuration, so the caller's may go away.
  void start(Json config) {
    auto& slot = answers_.emplace_back();
    threads_.emplace_back([&slot, config = std::move(config)] { slot.emplace(open_library_cached(config)); });
  }
  // Can be called again, as the destructor does after a test's own call: threads already joined
  // are skipped.
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::size_t size() const { return answers_.size(); }
  // Valid only after join(): before it the slot may still be empty or in the middle of being
  // written. Answers are numbered in the order of the start() calls.
  Result<OpenLibrary, std::string>& answer(std::size_t i) { return *answers_.at(i); }

 private:
  // A deque keeps references to its elements valid when it grows at the end. The running threads
  // hold such references, which a vector would break when it moved its elements.
  std::deque<std::optional<Result<OpenLibrary, std::string>>> answers_;
  std::vector<std::thread> threads_;
};

// Whether `n` requests come to wait for a fetch another one runs.
bool come_to_wait(std::size_t n) {
  // The number must match exactly, so a request too many fails the wait just as one too few does.
  // Tests call this before they release the gate, so that the requests really overlap the fetch.
  return testing::eventually(10s, [n] { return requests_waiting_for_a_fetch_for_tests() == n; });
}

class LibraryOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    one = testing::write_calibre_library(box.work / "one", {.books = 3, .folders = false}).db;
    other = testing::write_calibre_library(box.work / "other", {.books = 5, .seed = 2, .folders = false}).db;
    fs::create_directories(lib);
    // The library under test is a copy, so replacing or removing it leaves both originals for
    // later steps.
    fs::copy_file(one, lib / "metadata.db");
  }
  void TearDown() override {
    // Reads of attempts that were given up may still stand in the gate here. Limits and hooks are
    // put back first, then the gate is opened so that those reads can end.
    set_load_time_limits_for_tests(kLoadTimeLimit, kLoadTimeLimit);
    set_local_read_gate_for_tests({});
    set_db_read_hook_for_tests({});
    if (gate) gate->release();
  }

  // Members of `extra` replace or join the defaults. Several tests add a different "pass" for each
  // case: the same folder is read, but under a cache key of its own.
  Json config(Json extra = Json::object()) {
    Json c = {{"source", "local"}, {"local_dir", lib.string()}};
    c.update(extra);
    return c;
  }
  // The library's database now holds five books instead of three.
  void replace_library() { fs::copy_file(other, lib / "metadata.db", fs::copy_options::overwrite_existing); }

  // Every read of metadata.db counts; the first is held once it has its first chunk, until
  // released.
  void hold_the_first_read() {
    // The hook shares ownership of the gate, so the gate lives as long as either the fixture or
    // the hook needs it.
    gate = std::make_shared<ReadGate>(1);
    set_db_read_hook_for_tests([g = gate] { g->enter(); });
  }

  // The first `holds` reads of metadata.db hang (the rest read the file) and an attempt whose
  // read hangs has the time limit `limit`; a retry that is not held has the whole limit.
  void make_library_hang(std::chrono::milliseconds limit, int holds = 1000) {
    gate = std::make_shared<ReadGate>(holds);
    set_local_read_gate_for_tests([g = gate] { g->enter(); });
    // The two values are the limits of the first attempt and of the retry. With the default of
    // 1000 holds both attempts hang, so both get `limit`; with one hold only the first does, and
    // the retry keeps kLoadTimeLimit to read the file in.
    set_load_time_limits_for_tests(limit, holds > 1 ? limit : std::chrono::milliseconds(kLoadTimeLimit));
  }

  testing::Sandbox box;
  fs::path one, other;
  // Built from box.work, so it has to be declared after `box`.
  fs::path lib = box.work / "lib";
  std::shared_ptr<ReadGate> gate;  // released before the requests below are joined
  // Declared last and so destroyed first: its threads are joined while the gate and the sandbox
  // folder still exist.
  RequestsAtOnce loads;
};

TEST_F(LibraryOpen, ReusesTheBytesForLessThanSixtySeconds) {
  auto first = open_library_cached(config());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(books_in(*first), 3);
  replace_library();

  // The file on disk has five books by now, so an answer of three can only come from the cache. At
  // 59.9 s the entry still counts; the further 100 ms below bring it to exactly 60 s, which is
  // already too old.
  advance_cache_clock_for_tests(59900ms);
  auto reused = open_library_cached(config({{"diag", "1"}}));
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(books_in(*reused), 3);
  const Json hit = last_diag();
  EXPECT_EQ(hit["attempts"], 0);
  EXPECT_EQ(hit["cached"], true);
  EXPECT_EQ(hit["pooled"], "n/a");
  EXPECT_EQ(hit["bytes"], fs::file_size(one));

  advance_cache_clock_for_tests(100ms);
  auto refetched = open_library_cached(config());
  ASSERT_TRUE(refetched.ok());
  EXPECT_EQ(books_in(*refetched), 5);
}

// The one contiguous image a database reads from, or null when it made pages of its own.
const unsigned char* image_of(const OpenLibrary& lib) {
  sqlite3_int64 size = 0;
  // With NOCOPY, SQLite hands out the database's own memory, so equal pointers from two
  // connections prove that they share one buffer. The pointer belongs to the connection and must
  // not be freed.
  return sqlite3_serialize(lib.db.get(), "main", &size, SQLITE_SERIALIZE_NOCOPY);
}

TEST_F(LibraryOpen, RequestsReadTheCachedBytesWithoutACopyAndKeepThemWhileTheyRun) {
  auto first = open_library_cached(config());
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = open_library_cached(config());
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_NE(image_of(*first), nullptr);
  EXPECT_EQ(image_of(*second), image_of(*first));

  // A fresh load puts other bytes in the cache; the running requests keep theirs.
  replace_library();
  // `first` and `second` stay open across this load, so the old buffer has to outlive its place in
  // the cache.
  auto fresh = open_library_cached(config({{"fresh", "1"}}));
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(image_of(*fresh), image_of(*first));
  EXPECT_EQ(books_in(*fresh), 5);
  EXPECT_EQ(books_in(*first), 3);
  EXPECT_EQ(books_in(*second), 3);
}

TEST_F(LibraryOpen, AFreshRequestFetchesAgainAndRestartsTheEntrysAge) {
  ASSERT_TRUE(open_library_cached(config()).ok());
  replace_library();
  advance_cache_clock_for_tests(5s);
  auto fresh = open_library_cached(config({{"fresh", "1"}}));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(books_in(*fresh), 5);

  // Three books are back on disk, so the five expected below show that no new fetch took place.
  fs::copy_file(one, lib / "metadata.db", fs::copy_options::overwrite_existing);
  advance_cache_clock_for_tests(58s);  // 63 s after the first load, 58 s after the fresh one
  auto after = open_library_cached(config());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(books_in(*after), 5);
}

TEST_F(LibraryOpen, TheCacheKeyIgnoresOnlyFreshAndDiag) {
  ASSERT_TRUE(open_library_cached(config({{"diag", "0"}})).ok());
  replace_library();
  // Same key: member order, "diag" and "fresh" values do not count.
  auto same = open_library_cached(Json{{"diag", "1"}, {"local_dir", lib.string()}, {"source", "local"}, {"fresh", "0"}});
  ASSERT_TRUE(same.ok());
  // The folder holds five books by now; three means that the entry of the first request was found.
  EXPECT_EQ(books_in(*same), 3);
  // Any other member does, a password included.
  auto other_key = open_library_cached(config({{"pass", "x"}}));
  ASSERT_TRUE(other_key.ok());
  EXPECT_EQ(books_in(*other_key), 5);
}

TEST_F(LibraryOpen, AFailedFetchIsNotRetriedAndIsNotCached) {
  fs::remove(lib / "metadata.db");
  auto missing = open_library_cached(config({{"diag", "1"}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Calibre database not found at file://" + (lib / "metadata.db").string() +
                                 ".\nCheck the Local Calibre Path in Settings \u2192 Library Source.\n"
                                 "No such file or directory");
  const Json d = last_diag();
  EXPECT_EQ(d["attempts"], 1);
  // With a single attempt, the figures of the first fetch and those of the whole load have to
  // agree, and the second fetch's time stays zero.
  EXPECT_EQ(d["fetch2_ms"], 0);
  EXPECT_EQ(d["fetch1_read_ms"], d["read_ms"]);
  EXPECT_EQ(d["fetch1_pooled"], d["pooled"]);
  EXPECT_EQ(d["cached"], false);
  // Pins the number of diagnostic members, so adding or dropping one means changing this figure
  // too.
  EXPECT_EQ(d.size(), 23u);

  // The clock has not moved, so a remembered failure would still be answered here.
  fs::copy_file(one, lib / "metadata.db");
  auto found = open_library_cached(config());
  ASSERT_TRUE(found.ok());
}

TEST_F(LibraryOpen, AnyErrorTextThatSaysTimedOutIsTriedOnceMore) {
  // The text, not the time limit, decides: here a missing file whose place says it. Both
  // attempts' texts say it, so the reply is the time-out text.
  const fs::path named = box.work / "timed out";
  // The error text quotes the path, so this folder's name puts "timed out" into an ordinary
  // not-found error.
  fs::create_directories(named);
  auto r = open_library_cached({{"source", "local"}, {"local_dir", named.string()}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not reach the Calibre library (timed out reading metadata.db - check host/share/path)");
  // Asked again with "diag" only to read the number of attempts. The exact text is compared on the
  // request without it, because "diag" adds figures to the time-out text.
  ASSERT_FALSE(open_library_cached({{"source", "local"}, {"local_dir", named.string()}, {"diag", "1"}}).ok());
  EXPECT_EQ(last_diag()["attempts"], 2);
  // Ended by its own error, not at the time limit.
  EXPECT_LT(last_diag()["fetch1_ms"].get<std::uint64_t>(), std::chrono::milliseconds(kLoadTimeLimit).count());
}

TEST_F(LibraryOpen, AnOpenThatFailsKeepsThePreviousDiagnostics) {
  ASSERT_TRUE(open_library_cached(config({{"diag", "1"}})).ok());
  const Json before = last_diag();
  // 4096 letters lack the header of an SQLite file, so the fetch succeeds and the opening of the
  // bytes fails.
  testing::write_file(box.work / "garbage/metadata.db", std::string(4096, 'g'));
  auto garbage = open_library_cached({{"source", "local"}, {"local_dir", (box.work / "garbage").string()}, {"diag", "1"}});
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error(), "Calibre database unreadable: file is not a database");
  EXPECT_EQ(last_diag(), before);
  // The query time still goes into the diagnostics kept from the first load.
  note_query_ms(7);
  EXPECT_EQ(last_diag()["query_ms"], 7);
}

TEST_F(LibraryOpen, BothAttemptsTimingOutGiveTheTimeOutText) {
  make_library_hang(150ms);
  auto plain = open_library_cached(config());
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "Could not reach the Calibre library (timed out reading metadata.db - check host/share/path)");

  auto with_diag = open_library_cached(config({{"diag", "1"}}));
  ASSERT_FALSE(with_diag.ok());
  const Json d = last_diag();
  EXPECT_EQ(d["attempts"], 2);
  EXPECT_GE(d["fetch1_ms"].get<std::uint64_t>(), 150u);
  EXPECT_GE(d["fetch2_ms"].get<std::uint64_t>(), 150u);
  // The error with "diag" is the plain text plus a bracketed tail, whose times must be the ones
  // last_diag gives.
  EXPECT_EQ(with_diag.error(), plain.error() + " [diag attempts=2 fetch1_ms=" + d["fetch1_ms"].dump() +
                                   " fetch2_ms=" + d["fetch2_ms"].dump() + " pooled=n/a connect_ms=0 read_ms=0]");
}

TEST_F(LibraryOpen, ASecondAttemptThatSucceedsServesTheLoad) {
  make_library_hang(300ms, 1);
  auto r = open_library_cached(config({{"diag", "1"}}));
  ASSERT_TRUE(r.ok()) << r.error();
  const Json d = last_diag();
  EXPECT_EQ(d["attempts"], 2);
  EXPECT_GE(d["fetch1_ms"].get<std::uint64_t>(), 300u);
  EXPECT_EQ(gate->entered(), 2) << "the retry read the file past the held first read";
  EXPECT_EQ(d["bytes"], fs::file_size(one));
}

TEST_F(LibraryOpen, ASecondAttemptThatFailsOtherwiseGivesItsOwnError) {
  make_library_hang(300ms, 1);
  // The held first read ends at its time limit before the missing file is noticed. The retry is
  // not held and finds no file, and its error is the one reported, not the time-out of the first.
  fs::remove(lib / "metadata.db");
  auto r = open_library_cached(config({{"diag", "1"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Calibre database not found at file://" + (lib / "metadata.db").string() +
                           ".\nCheck the Local Calibre Path in Settings \u2192 Library Source.\n"
                           "No such file or directory");
  EXPECT_EQ(last_diag()["attempts"], 2);
}

TEST_F(LibraryOpen, PastTheLimitARequestThatIsNotFreshTakesTheCopyAndCachesIt) {
  // The kept copy has five books and the folder three, so the count below tells the copy from a
  // real read.
  testing::write_file(metadata_cache_path(LibraryKind::Local), testing::read_file(other));
  make_library_hang(100ms);
  auto fresh = open_library_cached(config({{"fresh", "1"}}));
  ASSERT_FALSE(fresh.ok());
  EXPECT_NE(fresh.error().find("timed out"), std::string::npos);

  auto r = open_library_cached(config({{"diag", "1"}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(books_in(*r), 5);
  const Json d = last_diag();
  // One attempt only: with a copy at hand, the time-out is not followed by a retry.
  EXPECT_EQ(d["attempts"], 1);
  EXPECT_EQ(d["copy_stale"], true);
  EXPECT_EQ(d["copy_hit"], false);
  EXPECT_GE(d["fetch1_ms"].get<std::uint64_t>(), 100u);

  // With the copy gone and reads still hanging, only the cache can answer the next request.
  fs::remove(metadata_cache_path(LibraryKind::Local));
  auto cached = open_library_cached(config());
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(books_in(*cached), 5);
}

std::string first_title(const OpenLibrary& lib) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(lib.db.get(), "SELECT title FROM books WHERE id = 1", -1, &st, nullptr);
  // The text belongs to the statement, so it is copied into the string before the finalize. No row
  // gives an empty title.
  std::string title = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
  sqlite3_finalize(st);
  return title;
}

TEST_F(LibraryOpen, AWriterCommittingInsideEveryReadWaitsForItAndEveryLoadAnswersAtOnce) {
  testing::write_calibre_library(lib, {.books = 400, .folders = false});
  auto first = open_library_cached(config());
  ASSERT_TRUE(first.ok()) << first.error();
  // The titles a load may show: the one from before the writer started, then those of commits that
  // earlier loads set off.
  std::set<std::string> committed = {first_title(*first)};
  // A patience so short that a load that had to read again would fail.
  set_load_time_limits_for_tests(400ms, 400ms);
  const testing::CommitsInsideReads busy(lib / "metadata.db");
  for (int i = 1; i <= 4; ++i) {
    const int reads_before = busy.reads();
    auto fresh = open_library_cached(config({{"fresh", "1"}}));
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_EQ(busy.reads(), reads_before + 1) << "load " << i << " read the library more than once";
    EXPECT_EQ(books_in(*fresh), 400);
    EXPECT_TRUE(committed.count(first_title(*fresh))) << first_title(*fresh) << " in load " << i;
    // Added only after load i has been checked, because the commit set off inside a read must not
    // show in that same read. Load 2, for example, may show the original title or "Busy 1", but
    // not "Busy 2".
    committed.insert("Busy " + std::to_string(i));
  }
  // The commits the reads held back have landed since, none of them failed (a read whose commit
  // still waited when the next began shared it).
  EXPECT_GE(busy.landed(), 1);
}

// The bytes a database reads from.
std::string image_bytes(const OpenLibrary& lib) {
  sqlite3_int64 size = 0;
  const unsigned char* image = sqlite3_serialize(lib.db.get(), "main", &size, SQLITE_SERIALIZE_NOCOPY);
  // A copy, which can be compared after the connection has closed; empty when the database has no
  // contiguous image.
  return image ? std::string(reinterpret_cast<const char*>(image), static_cast<std::size_t>(size)) : std::string();
}

std::string quick_check(const OpenLibrary& lib) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(lib.db.get(), "PRAGMA quick_check", -1, &st, nullptr);
  // Only the first row is taken: "ok" for a sound database, else the first problem found.
  std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "no row";
  sqlite3_finalize(st);
  return out;
}

TEST_F(LibraryOpen, ACommitInsideTheReadIsNeverServedNorCached) {
  for (const auto& commit : testing::calibre_commits()) {
    SCOPED_TRACE(commit.name);
    const fs::path db = lib / "metadata.db";
    testing::write_calibre_library(lib, {.books = 2000, .folders = false});
    const testing::CommitInsideRead landing(db, commit.sql);
    // The commit's name serves as the password to give each round its own cache key; otherwise the
    // second round would be served the first one's entry.
    const Json at = config({{"pass", commit.name}});
    auto loaded = open_library_cached(at);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // Without this the test could pass on a read that no commit ever met.
    ASSERT_TRUE(landing.landed());
    const std::string served = image_bytes(*loaded);
    EXPECT_TRUE(landing.committed_state(served)) << "the bytes are no state Calibre committed";
    EXPECT_EQ(quick_check(*loaded), "ok");
    // What the cache keeps is that same state.
    auto cached = open_library_cached(at);
    ASSERT_TRUE(cached.ok()) << cached.error();
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both whole images on a mismatch.
    EXPECT_TRUE(image_bytes(*cached) == served);
  }
}

TEST_F(LibraryOpen, BytesThatDoNotReadAsACalibreLibraryAreNotCached) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", std::string(4096, 'g')},
      {"no_books_table", [&] {
         // Makes a valid SQLite file without a books table: it opens, but is no Calibre library.
         // It is closed before its bytes are read.
         sqlite3* db = nullptr;
         sqlite3_open((box.work / "plain.db").c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
         return testing::read_file(box.work / "plain.db");
       }()},
  };
  for (const auto& c : cases) {
    const Json at = config({{"pass", c.name}});
    testing::write_file(lib / "metadata.db", c.bytes);
    (void)open_library_cached(at);
    // A good library takes the place of the bad bytes at once, under the same key and with no time
    // passed. Had the bad bytes been cached, the next request would get them instead of the three
    // books.
    fs::copy_file(one, lib / "metadata.db", fs::copy_options::overwrite_existing);
    auto next = open_library_cached(at);
    ASSERT_TRUE(next.ok()) << c.name << ": " << next.error();
    EXPECT_EQ(books_in(*next), 3) << c.name;
  }
}

TEST_F(LibraryOpen, RequestsAtOnceMakeOneReadOfTheLibraryAndAllReadItsOneBuffer) {
  hold_the_first_read();
  constexpr std::size_t kRequests = 8;
  // Every other request asks for diagnostics. "diag" is not part of the key, so all eight still
  // share one fetch.
  for (std::size_t i = 0; i < kRequests; ++i) loads.start(config(i % 2 ? Json{{"diag", "1"}} : Json::object()));
  // One request runs the fetch and stands in the gate; the other seven must be waiting for it
  // before the gate opens.
  EXPECT_TRUE(come_to_wait(kRequests - 1));
  gate->release();
  loads.join();
  EXPECT_EQ(gate->entered(), 1) << "reads of metadata.db";
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(loads.answer(i).ok()) << loads.answer(i).error();
    EXPECT_EQ(books_in(*loads.answer(i)), 3);
    EXPECT_EQ(image_of(*loads.answer(i)), image_of(*loads.answer(0))) << "request " << i << " read bytes of its own";
  }
  // A request that shared the fetch says so by the fetch's own figures.
  EXPECT_EQ(last_diag()["attempts"], 1);
  EXPECT_EQ(last_diag()["cached"], false);
}

TEST_F(LibraryOpen, AFreshRequestAskedDuringAFetchGetsAReadThatBeganAfterIt) {
  hold_the_first_read();
  // The library changes after the first read and before the next one opens the file.
  std::atomic<int> reads_begun{0};
  // This hook runs as a read begins, while the gate holds the first read at a later point, once it
  // has a chunk. The first read therefore has the old file, and the swap happens just as the
  // second begins.
  set_local_read_gate_for_tests([&] {
    if (++reads_begun == 2) replace_library();
  });
  loads.start(config());
  // Makes sure the plain request runs the fetch and its read is under way before the fresh ones
  // are asked.
  ASSERT_TRUE(testing::eventually(10s, [&] { return gate->entered() == 1; }));
  for (int i = 0; i < 3; ++i) loads.start(config({{"fresh", "1"}}));
  for (int i = 0; i < 2; ++i) loads.start(config());
  EXPECT_TRUE(come_to_wait(5));
  gate->release();
  loads.join();
  EXPECT_EQ(gate->entered(), 2) << "reads of metadata.db: the first, and one for the fresh requests";
  // In the order of the starts: the plain request that fetched, three fresh ones served by the
  // second read, and two plain ones content with the first read.
  const int books[] = {3, 5, 5, 5, 3, 3};
  for (std::size_t i = 0; i < loads.size(); ++i) {
    ASSERT_TRUE(loads.answer(i).ok()) << loads.answer(i).error();
    EXPECT_EQ(books_in(*loads.answer(i)), books[i]) << "request " << i;
  }
}

TEST_F(LibraryOpen, AFetchThatFailsOrTimesOutFailsEveryRequestThatWaitedForIt) {
  fs::remove(lib / "metadata.db");
  const struct {
    const char* name;
    bool hangs;  // every read hangs; else the first is only held, and finds no file
    // A missing file is not tried again, so one read; a hang uses up both attempts, so two.
    int reads;
    std::string error;
  } cases[] = {
      {"missing_file", false, 1,
       "Calibre database not found at file://" + (lib / "metadata.db").string() +
           ".\nCheck the Local Calibre Path in Settings \u2192 Library Source.\nNo such file or directory"},
      {"hung_reads", true, 2,
       "Could not reach the Calibre library (timed out reading metadata.db - check host/share/path)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hangs) {
      make_library_hang(1000ms);
    } else {
      // The read is held only until the other five requests wait for it; then it goes on and finds
      // no file.
      gate = std::make_shared<ReadGate>(1);
      set_local_read_gate_for_tests([g = gate] { g->enter(); });
    }
    RequestsAtOnce at_once;
    for (int i = 0; i < 6; ++i) at_once.start(config({{"pass", c.name}}));
    EXPECT_TRUE(come_to_wait(5));
    // In the hanging case the gate stays shut, so that both attempts run into their limits.
    if (!c.hangs) gate->release();
    at_once.join();
    EXPECT_EQ(gate->entered(), c.reads) << "reads of metadata.db";
    for (std::size_t i = 0; i < at_once.size(); ++i) {
      ASSERT_FALSE(at_once.answer(i).ok());
      EXPECT_EQ(at_once.answer(i).error(), c.error) << "request " << i;
    }
  }
}

TEST_F(LibraryOpen, ARequestThatIsNotFreshTakesTheCopyWhenTheFreshFetchItWaitedForTimesOut) {
  testing::write_file(metadata_cache_path(LibraryKind::Local), testing::read_file(other));
  make_library_hang(1000ms);
  loads.start(config({{"fresh", "1"}}));
  // The fresh request has to own the fetch before the plain one arrives to wait for it.
  ASSERT_TRUE(testing::eventually(10s, [&] { return gate->entered() == 1; }));
  loads.start(config());
  EXPECT_TRUE(come_to_wait(1));
  loads.join();
  // Both reads are attempts of the fresh request; the one that waited turned to the copy without a
  // read of its own.
  EXPECT_EQ(gate->entered(), 2) << "reads of metadata.db";
  ASSERT_FALSE(loads.answer(0).ok());
  EXPECT_EQ(loads.answer(0).error(), "Could not reach the Calibre library (timed out reading metadata.db - check host/share/path)");
  ASSERT_TRUE(loads.answer(1).ok()) << loads.answer(1).error();
  EXPECT_EQ(books_in(*loads.answer(1)), 5);
}

TEST_F(LibraryOpen, AFreshRequestThatWaitedForAnOlderFetchHasOnlyTheRestOfItsLimits) {
  make_library_hang(1000ms);
  loads.start(config());
  ASSERT_TRUE(testing::eventually(10s, [&] { return gate->entered() == 1; }));
  // The running fetch began before this request, so its bytes will not do for a fresh one, yet the
  // wait counts against this request's time. The older fetch takes about two attempts of 1000 ms,
  // and this request came shortly after its start, so only a small remainder is left.
  loads.start(config({{"fresh", "1"}, {"diag", "1"}}));
  EXPECT_TRUE(come_to_wait(1));
  loads.join();
  // The older fetch spent nearly both limits of the fresh request: what is left of them is less
  // than one attempt's, and no retry follows.
  const Json d = last_diag();
  // Two attempts are reported although the second took no time.
  EXPECT_EQ(d["attempts"], 2);
  EXPECT_LT(d["fetch1_ms"].get<std::uint64_t>(), 1000u);
  EXPECT_EQ(d["fetch2_ms"], 0);
  // Two reads belong to the older fetch, and at most one to the fresh request.
  EXPECT_LE(gate->entered(), 3) << "reads of metadata.db";
  ASSERT_FALSE(loads.answer(1).ok());
  EXPECT_TRUE(loads.answer(1).error().starts_with(
      "Could not reach the Calibre library (timed out reading metadata.db - check host/share/path) [diag attempts=2"));
}

TEST_F(LibraryOpen, AnAnswerKeptFromBeforeCalibreKeptWritingSaysSoAndANormalOneDoesNot) {
  testing::write_calibre_library(lib, {.books = 400, .folders = false});
  // A WAL library: its writer commits beside a read, which no lock of a reader holds back.
  testing::calibre_sql(lib / "metadata.db", "PRAGMA journal_mode=WAL");
  auto first = open_library_cached(config());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->note, "");
  const std::string title = first_title(*first);
  // 185 seconds in all, which the note below gives as "3 minutes".
  advance_cache_clock_for_tests(3min + 5s);  // too old for the cache: the next request fetches
  set_load_time_limits_for_tests(2s, 2s);
  {
    // Lives only inside this block, so the load after it meets no commits in its read and needs no
    // note.
    const testing::CommitsInsideReads busy(lib / "metadata.db");
    auto kept = open_library_cached(config());
    ASSERT_TRUE(kept.ok()) << kept.error();
    // The title from before the writer started shows that the answer is the earlier state and not
    // a half-read newer one.
    EXPECT_EQ(first_title(*kept), title);
    EXPECT_EQ(kept->note,
              "Calibre is writing the library \u2014 this is the library as it was 3 minutes ago; Reload shows the "
              "latest once Calibre is done");
  }
  auto after = open_library_cached(config({{"fresh", "1"}}));
  ASSERT_TRUE(after.ok()) << after.error();
  // The commits made during the block are in the file by now, so a fresh load has to show another
  // title.
  EXPECT_NE(first_title(*after), title);
  EXPECT_EQ(after->note, "");
}

TEST_F(LibraryOpen, ABrokenConfigurationFailsBeforeAnythingIsRead) {
  auto r = open_library_cached({{"source", "local"}, {"local_dir", ""}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "not configured: no local library folder");
}

}  // namespace
}  // namespace shelvix
