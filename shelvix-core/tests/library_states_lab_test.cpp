// A library as its other writers leave it, read as SQLite itself reads its files: every load shows
// one state a writer committed, never a mix of two, and what is kept is that state. The library
// in a folder, in a folder whose file times keep whole seconds, and on the lab's Samba share with
// its writer another SMB client that keeps its handle open, as Calibre on another computer is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "base/db_header.h"
#include "calibre_fixture.h"
#include "coarse_time_folder.h"
#include "db/data_dir.h"
#include "db/library_open.h"
#include "db/memdb.h"
#include "lab_writer.h"
#include "sandbox.h"
#include "smb_lab.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace shelvix {
namespace {

using testing::JournalMode;
using testing::LabWriter;
using testing::WriterAnswer;
using testing::WriterStep;

enum class Source {
  Local,        // a folder here, whose times tell every write
  CoarseLocal,  // a folder whose times keep whole seconds
  Smb,          // the lab's share, the writer an SMB client
};

std::string quick_check(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
  std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "no row";
  sqlite3_finalize(st);
  return out;
}

// A library of a test's own: 8000 books, larger than the chunks an SMB read asks for ahead of
// its first, so that a step placed after the first chunk lands while the file is still being
// read; half its descriptions removed, so that VACUUM shrinks it.
class StatesTest {
 protected:
  void make_library(Source source, const std::string& name, JournalMode mode) {
    source_ = source;
    if (source == Source::Smb) {
      smb_ = testing::smb_lab();
      writer_login_ = testing::smb_writer_lab();
      if (!smb_ || !writer_login_) throw std::runtime_error("needs the lab's Samba");
      folder_ = fs::path(smb_->share_dir) / ("States " + std::to_string(::getpid()) + " " + name);
    } else if (source == Source::CoarseLocal) {
      coarse_.emplace(box_.work.path());
      folder_ = *coarse_ / "library";
    } else {
      folder_ = box_.work / "library";
    }
    db_ = testing::write_calibre_library(folder_, {.books = 8000, .folders = false}).db;
    testing::calibre_sql(db_, "DELETE FROM comments WHERE book % 2 = 0");
    if (mode == JournalMode::Wal) testing::calibre_sql(db_, "PRAGMA journal_mode=WAL");
    fs::permissions(folder_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(db_, fs::perms::others_read, fs::perm_options::add);
    if (smb_) testing::hand_to_smb_writer(folder_, writer_login_->user);
    before_ = testing::library_rows_as_sqlite_reads(db_);
  }

  void tear_down() {
    set_load_time_limits_for_tests(kLoadTimeLimit, kLoadTimeLimit);
    set_db_read_point_hook_for_tests({});
    std::error_code ignored;
    if (smb_ && !folder_.empty()) fs::remove_all(folder_, ignored);
  }

  std::unique_ptr<LabWriter> writer(JournalMode mode) const {
    if (!smb_) return std::make_unique<LabWriter>(db_, testing::LabWriterOptions{mode});
    const testing::SmbWriterTarget target{smb_->host, writer_login_->share, writer_login_->user, writer_login_->pass,
                                          (folder_.filename() / "metadata.db").string()};
    return std::make_unique<LabWriter>(target, testing::LabWriterOptions{mode});
  }

  Json fresh_config() const {
    if (!smb_) return {{"source", "local"}, {"local_dir", folder_.string()}, {"fresh", "1"}};
    return {{"source", "smb"}, {"host", smb_->host},         {"share", smb_->share}, {"user", smb_->user},
            {"pass", smb_->pass}, {"remote_dir", folder_.filename().string()}, {"domain", ""}, {"fresh", "1"}};
  }

  // Every file beside the library readable by the test and the share's reader, as Samba makes
  // them for the writer.
  void let_read() const {
    for (const auto& entry : fs::directory_iterator(folder_)) {
      fs::permissions(entry.path(), fs::perms::others_read, fs::perm_options::add);
    }
  }

  // The load is one of `states`, whole, and for an SMB library so is the copy kept offline.
  void expect_one_of(const std::set<std::string>& states, const OpenLibrary& loaded) const {
    const std::string shown = testing::library_rows(loaded.db.get());
    EXPECT_TRUE(states.count(shown)) << "the load is no state a writer committed:\n" << shown.substr(0, 400);
    EXPECT_EQ(quick_check(loaded.db.get()), "ok");
    if (!smb_) return;
    auto kept = open_metadata_bytes(testing::read_file(metadata_cache_path(LibraryKind::Smb)));
    ASSERT_TRUE(kept.ok()) << core_error_display(kept.error());
    EXPECT_EQ(testing::library_rows(kept->get()), shown);
    EXPECT_EQ(quick_check(kept->get()), "ok");
  }

  testing::Sandbox box_;
  Source source_ = Source::Local;
  std::optional<testing::CoarseTimeFolder> coarse_;
  std::optional<testing::SmbLab> smb_;
  std::optional<testing::SmbWriterLab> writer_login_;
  fs::path folder_, db_;
  std::string before_;
};

void skip_without_lab(Source source) {
  if (source == Source::Smb) {
    LAB_OR_SKIP(smb, testing::smb_lab());
    LAB_OR_SKIP(writer, testing::smb_writer_lab());
    (void)smb, (void)writer;
  }
  if (source == Source::CoarseLocal) {
    LAB_OR_SKIP(mounts, testing::lab_mount_namespace());
    (void)mounts;
  }
}

const char* source_name(Source s) {
  switch (s) {
    case Source::Local: return "local";
    case Source::CoarseLocal: return "coarse";
    case Source::Smb: return "smb";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// A writer's steps placed at the points of the first read: a commit, a spill then its rollback or
// commit, VACUUM, a WAL commit that checkpoints and closes. And the steps whose writes no look
// sees: a spill that keeps the file's size and its first page, and a commit stopped halfway
// through its writes to the file until the file has been read.

struct Placed {
  WriterStep step;
  std::optional<DbReadPoint> at;  // nothing: before the read
};

struct StepsCase {
  std::string name;
  Source source;
  JournalMode mode;
  std::vector<Placed> steps;
};

void PrintTo(const StepsCase& c, std::ostream* out) { *out << c.name; }

// Whether SQLite's shared lock holds `step` back: it writes the file.
bool needs_exclusive(WriterStep step) { return step != WriterStep::WalCommit; }

class WriterStepsInsideARead : public ::testing::TestWithParam<StepsCase>, protected StatesTest {
 protected:
  void SetUp() override { skip_without_lab(GetParam().source); }
  void TearDown() override { tear_down(); }
};

TEST_P(WriterStepsInsideARead, EveryLoadIsOneCommittedStateAndSoIsWhatIsKept) {
  const StepsCase& c = GetParam();
  make_library(c.source, c.name, c.mode);
  auto w = writer(c.mode);
  std::size_t next = 0;
  for (; next < c.steps.size() && !c.steps[next].at; ++next) w->run(c.steps[next].step);
  let_read();
  // Where times keep whole seconds, the read and its steps within the second of the file's last
  // write, as beside a writer that commits all the time: no time tells them.
  if (c.source == Source::CoarseLocal) {
    testing::wait_for_a_seconds_start();
    ASSERT_EQ(::utimensat(AT_FDCWD, db_.c_str(), nullptr, 0), 0);
  }

  // The steps of the first read, each at its point. One held back by the read's lock waits for
  // it: the writer takes no other step until it has landed, after the read.
  std::atomic<int> reads{0};
  bool waiting = false;
  bool held_back = false;
  bool locked_first = false;
  set_db_read_point_hook_for_tests([&](DbReadPoint point, bool locked) {
    if (point == DbReadPoint::Start) ++reads;
    if (reads != 1) return;
    if (point == DbReadPoint::Looked) locked_first = locked;
    for (; next < c.steps.size() && !waiting && c.steps[next].at == point; ++next) {
      const WriterAnswer answer = w->send(c.steps[next].step);
      ASSERT_NE(answer.kind, WriterAnswer::Kind::Error)
          << LabWriter::step_name(c.steps[next].step) << ": " << answer.text;
      waiting = answer.kind == WriterAnswer::Kind::Waiting;
      held_back = held_back || waiting;
    }
  });
  // Limits far beyond a step over SMB (a spill there takes seconds, and close to a minute on a
  // loaded machine), so that no attempt is given up while its hook still talks to the writer;
  // both within the test's time-out.
  set_load_time_limits_for_tests(240s, 240s);
  auto loaded = open_library_cached(fresh_config());
  set_db_read_point_hook_for_tests({});
  if (waiting) {
    // A paused commit ends its step at its pause, and goes on at its Resume below.
    const bool pauses = c.steps[next - 1].step == WriterStep::PausedCommit;
    ASSERT_EQ(w->next().kind, pauses ? WriterAnswer::Kind::Paused : WriterAnswer::Kind::Done);
  }
  for (; next < c.steps.size(); ++next) w->run(c.steps[next].step);
  w->quit();
  ASSERT_TRUE(loaded.ok()) << loaded.error();

  // At most one of the steps commits: the states are the one before and the one after.
  expect_one_of({before_, testing::library_rows_as_sqlite_reads(db_)}, *loaded);
  if (c.source != Source::Smb) {
    // A step that writes the file waits for a local read that holds SQLite's lock, and the read
    // counts as it is.
    if (held_back) {
      EXPECT_TRUE(locked_first) << "a step waited for a read that held no lock";
      EXPECT_EQ(reads, 1) << "a read that held a writer back did not count";
    }
    for (const Placed& p : c.steps) {
      if (locked_first && p.at && *p.at != DbReadPoint::Start && needs_exclusive(p.step)) {
        EXPECT_TRUE(held_back) << LabWriter::step_name(p.step) << " was written inside a locked read";
      }
    }
  }
}

std::vector<StepsCase> steps_cases() {
  const std::pair<const char*, DbReadPoint> points[] = {
      {"start", DbReadPoint::Start},          {"looked", DbReadPoint::Looked},
      {"beside", DbReadPoint::Beside},        {"first_chunk", DbReadPoint::FirstChunk},
      {"file_read", DbReadPoint::FileRead},   {"looked_after", DbReadPoint::LookedAfter},
  };
  std::vector<StepsCase> cases;
  for (const Source source : {Source::Local, Source::CoarseLocal, Source::Smb}) {
    for (std::size_t i = 0; i < std::size(points); ++i) {
      const auto [at_name, at] = points[i];
      // The point after this one, or after the read for the last.
      const std::optional<DbReadPoint> then =
          i + 1 < std::size(points) ? std::optional(points[i + 1].second) : std::nullopt;
      const std::string tail = std::string("_at_") + at_name;
      const std::string prefix = std::string(source_name(source)) + "_";
      const auto add = [&](const std::string& what, JournalMode mode, std::vector<Placed> steps) {
        cases.push_back({prefix + what + tail, source, mode, std::move(steps)});
      };
      add("commit", JournalMode::Delete, {{WriterStep::Commit, at}});
      add("commit_persist", JournalMode::Persist, {{WriterStep::Commit, at}});
      add("spilled_then_rollback", JournalMode::Delete, {{WriterStep::Spill, {}}, {WriterStep::Rollback, at}});
      add("spilled_then_commit", JournalMode::Delete, {{WriterStep::Spill, {}}, {WriterStep::CommitSpilled, at}});
      add("spill_then_rollback", JournalMode::Delete, {{WriterStep::Spill, at}, {WriterStep::Rollback, then}});
      add("spill_then_commit", JournalMode::Delete, {{WriterStep::Spill, at}, {WriterStep::CommitSpilled, then}});
      add("spill_in_place_then_rollback", JournalMode::Delete,
          {{WriterStep::SpillInPlace, at}, {WriterStep::Rollback, then}});
      add("spill_in_place_then_commit", JournalMode::Delete,
          {{WriterStep::SpillInPlace, at}, {WriterStep::CommitSpilled, then}});
      // Paused until the file has been read: its first page and half its books new, the rest old.
      const std::optional<DbReadPoint> resume = at < DbReadPoint::FileRead ? std::optional(DbReadPoint::FileRead) : then;
      add("commit_paused", JournalMode::Delete, {{WriterStep::PausedCommit, at}, {WriterStep::Resume, resume}});
      add("vacuum", JournalMode::Delete, {{WriterStep::Vacuum, at}});
      // A WAL library cannot be written over SMB.
      if (source != Source::Smb) add("wal_commit_and_close", JournalMode::Wal, {{WriterStep::WalCommit, at}});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Steps, WriterStepsInsideARead, ::testing::ValuesIn(steps_cases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// A writer that commits every 2 ms, as Calibre adding books in bulk does, while loads run: each
// local load holds SQLite's lock for its read, so it reads once and answers at once with one state
// (the first book's title "Busy N", newer or as new as the load's before), and no commit fails for
// it, each waiting for the lock within the writer's busy timeout.

class ABusyWriter : public ::testing::TestWithParam<Source>, protected StatesTest {
 protected:
  void SetUp() override { skip_without_lab(GetParam()); }
  void TearDown() override { tear_down(); }
};

TEST_P(ABusyWriter, EveryLocalLoadReadsOnceAndIsOneStateAndNoCommitFails) {
  make_library(GetParam(), "busy", JournalMode::Delete);
  const std::string first_line = before_.substr(0, before_.find('\n') + 1);
  auto w = writer(JournalMode::Delete);
  w->start_loop(2ms);
  std::atomic<int> reads{0};
  set_db_read_point_hook_for_tests([&](DbReadPoint point, bool) { reads += point == DbReadPoint::Start; });
  int newest = 0;
  for (int load = 0; load < 20; ++load) {
    reads = 0;
    auto loaded = open_library_cached(fresh_config());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(reads, 1) << "load " << load << " read the library more than once";
    EXPECT_EQ(loaded->note, "") << "load " << load;
    EXPECT_EQ(quick_check(loaded->db.get()), "ok");
    // One state: the rows before with the first book's title the loop's latest.
    std::string rows = testing::library_rows(loaded->db.get());
    int busy = 0;
    if (std::sscanf(rows.c_str(), "1:Busy %d\n", &busy) == 1) rows = first_line + rows.substr(rows.find('\n') + 1);
    EXPECT_EQ(rows, before_) << "load " << load << " is no state the writer committed";
    EXPECT_GE(busy, newest) << "load " << load << " is older than the one before it";
    newest = busy;
  }
  set_db_read_point_hook_for_tests({});
  const testing::LoopCount count = w->stop_loop();
  EXPECT_EQ(count.failed, 0) << count.first_error;
  EXPECT_GT(count.commits, newest) << "the loop stopped committing";
  EXPECT_GT(count.waited, 0) << "no commit waited for a read's lock";
  w->quit();
}

INSTANTIATE_TEST_SUITE_P(Sources, ABusyWriter, ::testing::Values(Source::Local, Source::CoarseLocal),
                         [](const auto& info) { return std::string(source_name(info.param)); });

// ---------------------------------------------------------------------------------------------
// What other writers leave standing while nothing is written: a WAL log with its writer open, a
// hot journal of a writer that died, a transaction held open.

enum class Left {
  WalWriterOpen,              // a writer keeps the WAL library open, its commits in the log
  WalWriterOpenCheckpointed,  // the same after a checkpoint: the log stays, its frames in the file
  KilledWriter,               // a writer died in a transaction whose pages spilled: a hot journal
  HeldTransaction,            // a writer holds such a transaction open
};

struct LeftCase {
  std::string name;
  Left left;
  Source source;
};

void PrintTo(const LeftCase& c, std::ostream* out) { *out << c.name; }

bool wal(Left s) { return s == Left::WalWriterOpen || s == Left::WalWriterOpenCheckpointed; }

class LibraryStates : public ::testing::TestWithParam<LeftCase>, protected StatesTest {
 protected:
  void SetUp() override { skip_without_lab(GetParam().source); }
  void TearDown() override { tear_down(); }
};

TEST_P(LibraryStates, EveryLoadIsOneCommittedStateAndSoIsWhatIsKept) {
  const Left left = GetParam().left;
  make_library(GetParam().source, GetParam().name, wal(left) ? JournalMode::Wal : JournalMode::Delete);
  struct Open {
    sqlite3* db = nullptr;
    ~Open() { sqlite3_close(db); }
  } open;
  std::unique_ptr<LabWriter> w;
  switch (left) {
    case Left::WalWriterOpen:
    case Left::WalWriterOpenCheckpointed:
      ASSERT_EQ(sqlite3_open(db_.c_str(), &open.db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(open.db, "PRAGMA wal_autocheckpoint=0; UPDATE tags SET name = 'Only In The Log ' || id",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      if (left == Left::WalWriterOpenCheckpointed) {
        ASSERT_EQ(sqlite3_exec(open.db, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr), SQLITE_OK);
      }
      ASSERT_GT(fs::file_size(db_.string() + "-wal"), 0u);
      break;
    case Left::KilledWriter:
    case Left::HeldTransaction:
      w = writer(JournalMode::Delete);
      w->run(WriterStep::Spill);
      if (left == Left::KilledWriter) w->kill();
      ASSERT_GT(fs::file_size(db_.string() + "-journal"), 0u);
      break;
  }
  let_read();
  // Each file stays as the writer left it: what SQLite reads of them now is the state every load
  // must show, at once.
  const std::string state = testing::library_rows_as_sqlite_reads(db_);
  std::atomic<int> reads{0};
  set_db_read_point_hook_for_tests([&](DbReadPoint point, bool) { reads += point == DbReadPoint::Start; });
  set_load_time_limits_for_tests(6s, 6s);
  auto loaded = open_library_cached(fresh_config());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(reads, 1) << "a state that stays as it is was read more than once";
  expect_one_of({state}, *loaded);
  if (left == Left::KilledWriter || left == Left::HeldTransaction) {
    EXPECT_EQ(testing::library_rows(loaded->db.get()), before_)
        << "the last committed state is the one before the writer's transaction";
  }
}

std::vector<LeftCase> left_cases() {
  const std::pair<std::string, Left> states[] = {
      {"wal_writer_open", Left::WalWriterOpen},
      {"wal_writer_open_checkpointed", Left::WalWriterOpenCheckpointed},
      {"killed_writer", Left::KilledWriter},
      {"held_transaction", Left::HeldTransaction},
  };
  std::vector<LeftCase> cases;
  for (const auto& [name, state] : states) {
    for (const Source source : {Source::Local, Source::CoarseLocal, Source::Smb}) {
      // A WAL library is written where its files are: its writer here, the reader over the share.
      cases.push_back({std::string(source_name(source)) + "_" + name, state, source});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(States, LibraryStates, ::testing::ValuesIn(left_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace shelvix
