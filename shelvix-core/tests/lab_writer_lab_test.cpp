// The lab's writer of a Calibre library (testing/lab_writer.h), locally and over the lab's Samba
// as an SMB client keeping its handle open: each step leaves the files in the state it says, a
// step that a reader's shared lock holds back says so and lands once the lock goes, and what its
// commits leave for a reader's looks to see, on a filesystem whose times keep whole seconds and
// in another SMB client's stat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "base/runtime.h"
#include "base/sqlite_lock.h"
#include "bounded.h"
#include "calibre_fixture.h"
#include "coarse_time_folder.h"
#include "lab_env.h"
#include "lab_writer.h"
#include "sandbox.h"
#include "smb/smb_connection.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace shelvix {
namespace {

using testing::JournalMode;
using testing::LabWriter;
using testing::LabWriterOptions;
using testing::WriterAnswer;
using testing::WriterStep;

enum class Source { Local, Smb };

constexpr const char* kUpperTitles = "UPDATE books SET title = upper(title)";
constexpr const char* kSpilledTitles = "UPDATE books SET title = 'Never Committed ' || id";

// A library of a test's own, with freed pages for VACUUM to give back: in the test's folder, or
// on the lab's share, handed to the SMB writer and readable by the reader's user.
class TestLibrary {
 public:
  TestLibrary(Source source, const fs::path& local_folder, const std::string& name) {
    if (source == Source::Smb) {
      smb_ = testing::smb_lab();
      writer_login_ = testing::smb_writer_lab();
      if (!smb_ || !writer_login_) throw std::runtime_error("not in the lab");
      folder_ = fs::path(smb_->share_dir) / ("Writer " + std::to_string(::getpid()) + " " + name);
    } else {
      folder_ = local_folder / name;
    }
    db_ = testing::write_calibre_library(folder_, {.books = 2000, .folders = false}).db;
    testing::calibre_sql(db_, "DELETE FROM comments WHERE book % 2 = 0");
    using fs::perms;
    fs::permissions(folder_, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                 perms::others_exec);
    fs::permissions(db_, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    if (smb_) testing::hand_to_smb_writer(folder_, writer_login_->user);
    const fs::path saved = saved_.path() / "metadata.db";
    fs::copy_file(db_, saved);
    before_ = testing::library_rows_as_sqlite_reads(saved);
  }
  ~TestLibrary() {
    std::error_code ignored;
    if (smb_) fs::remove_all(folder_, ignored);
  }

  const fs::path& db() const { return db_; }
  const fs::path& folder() const { return folder_; }
  const std::string& rows_before() const { return before_; }
  std::string bytes_before() const { return testing::read_file(saved_.path() / "metadata.db"); }

  std::unique_ptr<LabWriter> writer(LabWriterOptions options = {}) const {
    if (!smb_) return std::make_unique<LabWriter>(db_, options);
    const testing::SmbWriterTarget target{smb_->host, writer_login_->share, writer_login_->user, writer_login_->pass,
                                          folder_.filename() / "metadata.db"};
    return std::make_unique<LabWriter>(target, options);
  }

  // The rows SQLite reads once `sql` has run on the library as it was before any step.
  std::string rows_after(const std::string& sql) const {
    testing::TempDir copy;
    fs::copy_file(saved_.path() / "metadata.db", copy / "metadata.db");
    testing::calibre_sql(copy / "metadata.db", sql);
    return testing::library_rows_as_sqlite_reads(copy / "metadata.db");
  }

 private:
  std::optional<testing::SmbLab> smb_;
  std::optional<testing::SmbWriterLab> writer_login_;
  fs::path folder_, db_;
  testing::TempDir saved_;
  std::string before_;
};

fs::path journal_of(const fs::path& db) { return db.string() + "-journal"; }
fs::path log_of(const fs::path& db) { return db.string() + "-wal"; }

// A journal that a transaction still stands on starts with SQLite's magic; a PERSIST journal
// that has ended is zeroed there, a TRUNCATE one is empty.
bool journal_stands(const fs::path& db) {
  if (!fs::exists(journal_of(db))) return false;
  const std::string bytes = testing::read_file(journal_of(db));
  return bytes.size() >= 8 && bytes.compare(0, 8, "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) == 0;
}

bool file_is(const fs::path& file, const std::string& bytes) { return testing::read_file(file) == bytes; }

// The rows SQLite reads of metadata.db on its own, whatever stands beside it.
std::string rows_of_file_alone(const fs::path& db) {
  testing::TempDir copy;
  fs::copy_file(db, copy / "metadata.db");
  return testing::library_rows_as_sqlite_reads(copy / "metadata.db");
}

// SQLite's shared lock on a database as the core's local read takes it (base/sqlite_lock.h), on a
// descriptor of its own: tried again while a writer holds the pending byte.
class SharedLock {
 public:
  explicit SharedLock(const fs::path& db) : fd_(::open(db.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + db.string());
    lock_.emplace(fd_, 10s);
    if (!lock_->held()) {
      lock_.reset();
      ::close(fd_);
      throw std::runtime_error("no shared lock on " + db.string());
    }
  }
  ~SharedLock() {
    lock_.reset();
    ::close(fd_);
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  // Whether a writer holds the pending byte: it waits for this lock to go before it writes.
  bool writer_waits() const {
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kSqlitePendingByte;
    probe.l_len = 1;
    return ::fcntl(fd_, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK;
  }

 private:
  int fd_;
  std::optional<SqliteSharedLock> lock_;
};

// ---------------------------------------------------------------------------------------------
// Each step leaves the files in the state it says, in a folder and over the share.

enum class After {
  Landed,      // committed: SQLite reads the new state, and no journal stands
  Open,        // a spilled transaction is open: its journal stands, the file holds pages never
               // committed, SQLite reads the state before it
  RolledBack,  // the file on its own is again the state before, and no journal stands
  Crashed,     // killed in a spilled transaction: its journal is hot, SQLite recovers the state before
  Paused,      // a commit stopped halfway: its journal stands, the file's first page is the new
               // one and its books a mix of both states; once resumed, it lands
};

struct StepCase {
  std::string name;
  Source source;
  JournalMode journal;
  std::vector<WriterStep> steps;
  After after;
  std::string sql;  // what the steps did to the rows, when they landed
  bool kill = false;
  bool loop = false;  // a commit loop, stopped once it has started (it commits once at least)
};

void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

class WriterSteps : public ::testing::TestWithParam<StepCase> {
 protected:
  void SetUp() override {
    if (GetParam().source == Source::Smb) {
      LAB_OR_SKIP(smb, testing::smb_lab());
      LAB_OR_SKIP(writer, testing::smb_writer_lab());
      (void)smb, (void)writer;
    }
  }
  testing::Sandbox box;
};

TEST_P(WriterSteps, LeaveTheFilesInTheStateTheySay) {
  const StepCase& c = GetParam();
  const TestLibrary library(c.source, box.work.path(), c.name);
  const fs::path& db = library.db();
  if (c.journal == JournalMode::Wal) testing::calibre_sql(db, "PRAGMA journal_mode=WAL");
  const std::uint64_t size = fs::file_size(db);
  const std::string first_page = testing::read_file(db).substr(0, 4096);
  auto writer = library.writer({.journal = c.journal});
  for (const WriterStep step : c.steps) writer->run(step);
  std::string sql = c.sql;
  if (c.loop) {
    writer->start_loop(2ms);
    const testing::LoopCount count = writer->stop_loop();
    EXPECT_EQ(count.failed, 0) << count.first_error;
    ASSERT_GE(count.commits, 1);
    sql = "UPDATE books SET title = 'Busy " + std::to_string(count.commits) + "' WHERE id = 1";
  }
  if (c.kill) writer->kill();
  // A paused writer holds its exclusive lock: SQLite reads nothing until it goes on.
  const std::string rows = c.after == After::Paused ? "" : testing::library_rows_as_sqlite_reads(db);

  switch (c.after) {
    case After::Landed:
      EXPECT_EQ(rows, sql.empty() ? library.rows_before() : library.rows_after(sql));
      EXPECT_FALSE(journal_stands(db));
      EXPECT_EQ(fs::exists(journal_of(db)), c.journal == JournalMode::Persist || c.journal == JournalMode::Truncate);
      if (c.journal == JournalMode::Truncate) {
        EXPECT_EQ(fs::file_size(journal_of(db)), 0u);
      }
      EXPECT_FALSE(fs::exists(log_of(db))) << "the last connection to close checkpoints the log and deletes it";
      if (c.steps == std::vector{WriterStep::Commit}) {
        EXPECT_EQ(fs::file_size(db), size) << "a commit that keeps the size";
      }
      if (c.steps == std::vector{WriterStep::Vacuum}) {
        EXPECT_LT(fs::file_size(db), size) << "VACUUM gave nothing back";
      }
      break;
    case After::Open:
    case After::Crashed:
      EXPECT_TRUE(journal_stands(db));
      EXPECT_FALSE(file_is(db, library.bytes_before())) << "nothing spilled into the file";
      EXPECT_EQ(rows, library.rows_before());
      if (c.steps == std::vector{WriterStep::SpillInPlace}) {
        EXPECT_EQ(fs::file_size(db), size) << "a spill in place that moved the size";
        EXPECT_EQ(testing::read_file(db).substr(0, 4096), first_page) << "a spill in place that wrote the first page";
      }
      break;
    case After::Paused: {
      EXPECT_TRUE(journal_stands(db));
      EXPECT_NE(testing::read_file(db).substr(24, 4), first_page.substr(24, 4)) << "the change counter stayed";
      const std::string alone = rows_of_file_alone(db);
      EXPECT_NE(alone, library.rows_before()) << "the pause came before the commit wrote its books";
      EXPECT_NE(alone, library.rows_after(kUpperTitles)) << "the pause came after the commit wrote its books";
      writer->run(WriterStep::Resume);
      EXPECT_FALSE(journal_stands(db));
      EXPECT_EQ(testing::library_rows_as_sqlite_reads(db), library.rows_after(kUpperTitles));
      break;
    }
    case After::RolledBack:
      // Not byte for byte: pages free before the transaction are not journaled, and keep what
      // it wrote into them.
      EXPECT_FALSE(journal_stands(db));
      EXPECT_EQ(rows_of_file_alone(db), library.rows_before());
      EXPECT_EQ(rows, library.rows_before());
      break;
  }
}

std::vector<StepCase> step_cases() {
  using S = WriterStep;
  const StepCase steps[] = {
      {"commit", {}, JournalMode::Delete, {S::Commit}, After::Landed, kUpperTitles},
      {"commit_persist", {}, JournalMode::Persist, {S::Commit}, After::Landed, kUpperTitles},
      {"commit_truncate", {}, JournalMode::Truncate, {S::Commit}, After::Landed, kUpperTitles},
      {"spill", {}, JournalMode::Delete, {S::Spill}, After::Open, ""},
      {"spill_then_commit", {}, JournalMode::Delete, {S::Spill, S::CommitSpilled}, After::Landed, kSpilledTitles},
      {"spill_then_rollback", {}, JournalMode::Delete, {S::Spill, S::Rollback}, After::RolledBack, ""},
      {"spill_then_killed", {}, JournalMode::Delete, {S::Spill}, After::Crashed, "", true},
      {"spill_in_place", {}, JournalMode::Delete, {S::SpillInPlace}, After::Open, ""},
      {"spill_in_place_then_commit", {}, JournalMode::Delete, {S::SpillInPlace, S::CommitSpilled}, After::Landed,
       kUpperTitles},
      {"spill_in_place_then_rollback", {}, JournalMode::Delete, {S::SpillInPlace, S::Rollback}, After::RolledBack, ""},
      {"commit_paused", {}, JournalMode::Delete, {S::PausedCommit}, After::Paused, ""},
      {"commit_paused_persist", {}, JournalMode::Persist, {S::PausedCommit}, After::Paused, ""},
      {"vacuum", {}, JournalMode::Delete, {S::Vacuum}, After::Landed, ""},
      {"commit_loop", {}, JournalMode::Delete, {}, After::Landed, "", false, true},
      {"wal_commit_checkpoint_close", {}, JournalMode::Wal, {S::WalCommit}, After::Landed, kUpperTitles},
  };
  std::vector<StepCase> cases;
  for (const StepCase& c : steps) {
    cases.push_back(c);
    cases.back().name = "local_" + c.name;
    cases.back().source = Source::Local;
    if (c.journal == JournalMode::Wal) continue;  // refused over SMB, below
    cases.push_back(c);
    cases.back().name = "smb_" + c.name;
    cases.back().source = Source::Smb;
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Steps, WriterSteps, ::testing::ValuesIn(step_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(LabWriterOverSmb, RefusesAWalLibrary) {
  LAB_OR_SKIP(smb, testing::smb_lab());
  LAB_OR_SKIP(writer_login, testing::smb_writer_lab());
  (void)smb, (void)writer_login;
  const testing::Sandbox box;
  const TestLibrary library(Source::Smb, box.work.path(), "wal");
  for (const bool already_wal : {false, true}) {
    if (already_wal) testing::calibre_sql(library.db(), "PRAGMA journal_mode=WAL");
    try {
      library.writer({.journal = already_wal ? JournalMode::Delete : JournalMode::Wal});
      ADD_FAILURE() << "a WAL library written over SMB";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("WAL mode cannot work over SMB"), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A step under a reader's shared lock on this machine: it waits and says so, writes nothing
// into the file meanwhile, and lands once the lock goes, or fails after its busy timeout.

struct LockCase {
  std::string name;
  WriterStep step;
  JournalMode journal;
  std::chrono::milliseconds busy_timeout;
  WriterAnswer::Kind first;  // the step's first answer while the lock is held
  WriterAnswer::Kind last;   // the answer that ends it, once the lock went (or before, for an error)
};

void PrintTo(const LockCase& c, std::ostream* out) { *out << c.name; }

class UnderAReadersLock : public ::testing::TestWithParam<LockCase> {
 protected:
  testing::Sandbox box;
};

TEST_P(UnderAReadersLock, AStepWaitsAndSaysSoWritesNothingAndLandsOnceTheLockGoes) {
  using K = WriterAnswer::Kind;
  const LockCase& c = GetParam();
  const TestLibrary library(Source::Local, box.work.path(), "library");
  const fs::path& db = library.db();
  if (c.journal == JournalMode::Wal) testing::calibre_sql(db, "PRAGMA journal_mode=WAL");
  const std::string bytes = testing::read_file(db);
  auto writer = library.writer({.journal = c.journal, .busy_timeout = c.busy_timeout});

  auto lock = std::make_unique<SharedLock>(db);
  const WriterAnswer first = writer->send(c.step);
  ASSERT_EQ(first.kind, c.first) << first.text;
  WriterAnswer last = first;
  if (c.first == K::Waiting) {
    EXPECT_TRUE(lock->writer_waits()) << "the writer waits for the lock holding SQLite's pending byte";
    // SQLite writes its journal's header only once it holds the exclusive lock and has synced
    // the journal: until then the journal holds the original pages and is not hot.
    EXPECT_GT(fs::file_size(journal_of(db)), 0u);
    EXPECT_FALSE(journal_stands(db)) << "the journal of a writer that waits has its header";
    EXPECT_TRUE(file_is(db, bytes)) << "the file was written under a reader's shared lock";
    if (c.last == K::Error) {
      last = writer->next();
      EXPECT_TRUE(file_is(db, bytes));
    }
  }
  if (c.step == WriterStep::WalCommit) {
    EXPECT_GT(fs::file_size(log_of(db)), 0u) << "the closing connection deleted the log under a reader's lock";
  }
  lock.reset();
  if (last.kind == K::Waiting) last = writer->next();
  ASSERT_EQ(last.kind, c.last) << last.text;

  if (c.last == K::Error) {
    EXPECT_EQ(last.text, "database is locked");
    EXPECT_FALSE(fs::exists(journal_of(db)));
    EXPECT_TRUE(file_is(db, bytes));
  } else if (c.step == WriterStep::Spill) {
    EXPECT_TRUE(journal_stands(db));
    EXPECT_FALSE(file_is(db, bytes)) << "nothing spilled once the lock went";
    EXPECT_EQ(testing::library_rows_as_sqlite_reads(db), library.rows_before());
  } else {
    EXPECT_EQ(testing::library_rows_as_sqlite_reads(db), library.rows_after(kUpperTitles));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UnderAReadersLock,
    ::testing::Values(
        LockCase{"commit_waits_then_lands", WriterStep::Commit, JournalMode::Delete, 10s, WriterAnswer::Kind::Waiting,
                 WriterAnswer::Kind::Done},
        LockCase{"spill_waits_then_spills", WriterStep::Spill, JournalMode::Delete, 10s, WriterAnswer::Kind::Waiting,
                 WriterAnswer::Kind::Done},
        LockCase{"commit_fails_after_its_busy_timeout", WriterStep::Commit, JournalMode::Delete, 300ms,
                 WriterAnswer::Kind::Waiting, WriterAnswer::Kind::Error},
        // The close cannot take the exclusive lock it checkpoints and deletes the log under; the
        // step's own checkpoint is a live one, which no lock of the file holds back.
        LockCase{"wal_commit_keeps_its_log", WriterStep::WalCommit, JournalMode::Wal, 10s, WriterAnswer::Kind::Done,
                 WriterAnswer::Kind::Done}),
    [](const auto& info) { return info.param.name; });

TEST(LabWriterLoop, WaitsOutEveryReadersLockAndNeverFails) {
  const testing::Sandbox box;
  const TestLibrary library(Source::Local, box.work.path(), "library");
  auto writer = library.writer();
  writer->start_loop(2ms);
  constexpr int kReads = 5;
  for (int i = 0; i < kReads; ++i) {
    const SharedLock lock(library.db());
    ASSERT_TRUE(testing::eventually(20s, [&] { return lock.writer_waits(); })) << "no commit waited for read " << i;
  }
  const testing::LoopCount count = writer->stop_loop();
  EXPECT_EQ(count.failed, 0) << count.first_error;
  EXPECT_GE(count.waited, kReads);
  EXPECT_EQ(testing::library_rows_as_sqlite_reads(library.db()),
            library.rows_after("UPDATE books SET title = 'Busy " + std::to_string(count.commits) + "' WHERE id = 1"));
}

// ---------------------------------------------------------------------------------------------
// What the reader's looks see of the writer's commits.

struct Look {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const Look&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Look& l) {
  return out << "size " << l.size << ", write time " << l.modified_ns << ", change time " << l.changed_ns;
}

Look local_look(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + file.string());
  return {static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// Where file times keep whole seconds, a commit inside the second of the one before leaves the
// file's size and times as they were: only its bytes tell it.
TEST(CoarseTimeFolder, ACommitWithinTheSecondOfTheOneBeforeLeavesTheFilesStatAsItWas) {
  LAB_OR_SKIP(lab, testing::lab_mount_namespace());
  (void)lab;
  const testing::Sandbox box;
  const testing::CoarseTimeFolder coarse(box.work.path());
  const TestLibrary library(Source::Local, coarse.path(), "library");
  auto writer = library.writer();
  for (int attempt = 0; attempt < 10; ++attempt) {
    writer->run(WriterStep::Commit);
    const Look before = local_look(library.db());
    const std::int64_t second = testing::coarse_clock_seconds();
    const std::string rows = testing::library_rows_as_sqlite_reads(library.db());
    writer->run(WriterStep::Commit);
    const Look after = local_look(library.db());
    // A second's end between the commits moves the times: try again.
    if (testing::coarse_clock_seconds() != second || before.modified_ns != second * 1000000000LL) continue;
    EXPECT_EQ(after.modified_ns % 1000000000LL, 0) << "the folder keeps nanoseconds";
    EXPECT_EQ(after, before);
    EXPECT_NE(testing::library_rows_as_sqlite_reads(library.db()), rows) << "the second commit changed nothing";
    return;
  }
  FAIL() << "no two commits within one second in 10 tries";
}

// Another SMB client's stat of metadata.db and of its journal while the writer, itself an SMB
// client, keeps its handle of metadata.db open: what a reader's looks over a share can rest on.
TEST(OverTheShare, AnotherClientsStatSeesNoCommitOfAWriterThatKeepsItsHandleOpen) {
  LAB_OR_SKIP(smb, testing::smb_lab());
  LAB_OR_SKIP(writer_login, testing::smb_writer_lab());
  (void)writer_login;
  const testing::Sandbox box;
  const TestLibrary library(Source::Smb, box.work.path(), "looks");
  const fs::path& db = library.db();
  SmbConnection reader = make_smb_connection(SmbLogin{smb.host, smb.user, smb.pass, ""});
  auto connected = block_on(connect_share(reader, smb.share));
  ASSERT_TRUE(connected.ok()) << connected.error();
  // The reader's stat of a file of the library, or nothing for a file that is not there.
  auto look = [&](const fs::path& file) -> std::optional<Look> {
    auto unc = build_unc_path(smb.host, smb.share, (library.folder().filename() / file.filename()).string());
    auto got = block_on(ensure_client(reader).stat(smb_url(*unc)));
    if (!got && got.error().kind == SmbClientError::Kind::Errno && got.error().code == ENOENT) return std::nullopt;
    if (!got) throw std::runtime_error("stat: " + smb_client_error_text(got.error()));
    return Look{got->size, got->modified_ns, got->changed_ns};
  };
  const auto ms_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  };

  auto writer = library.writer();
  const Look opened = *look(db);
  std::cout << "handle open, nothing written: " << opened << "\n";
  const auto first_write = std::chrono::steady_clock::now();
  int commits = 0, seen = 0;
  Look last_seen = opened, last_local = local_look(db);
  auto commit = [&](const char* when) {
    writer->run(WriterStep::Commit);
    ++commits;
    const Look now = *look(db), local = local_look(db);
    EXPECT_EQ(local.size, opened.size) << "a commit that keeps the size";
    EXPECT_NE(local.modified_ns, last_local.modified_ns) << "the server's own file kept its time";
    std::cout << when << " commit " << commits << " at " << ms_since(first_write) << " ms: " << now
              << (now == last_seen ? " (as before)" : " (moved)") << "\n";
    EXPECT_EQ(now.size, opened.size);
    if (now != last_seen) ++seen;
    last_seen = now;
    last_local = local;
  };
  for (int i = 0; i < 5; ++i) commit("quick");
  // Samba moves a kept-open handle's write time once, some time after its first write.
  const bool moved = testing::eventually(6s, [&] { return *look(db) != last_seen; });
  std::cout << "the write time " << (moved ? "moved by itself " : "stayed ") << ms_since(first_write)
            << " ms after the first write: " << *look(db) << "\n";
  last_seen = *look(db);
  for (int i = 0; i < 5; ++i) commit("later");
  EXPECT_LE(seen, 1) << "of " << commits << " commits, another client's stat saw " << seen;

  // The journal, made, written and removed through the writer's own handle of it.
  EXPECT_FALSE(look(journal_of(db)));
  writer->run(WriterStep::Spill);
  const std::optional<Look> journal = look(journal_of(db));
  const Look local_journal = local_look(journal_of(db));
  std::cout << "spilled: journal " << (journal ? "seen, " : "not seen") << (journal ? journal->size : 0)
            << " bytes (on the server's disk " << local_journal.size << "); metadata.db " << *look(db)
            << " (on the server's disk " << local_look(db).size << " bytes)\n";
  if (journal) std::cout << "  the journal as seen: " << *journal << "\n";
  EXPECT_TRUE(journal) << "another client's stat does not see the journal of an open transaction";
  if (journal) {
    EXPECT_EQ(journal->size, local_journal.size) << "another client's stat sees a stale journal size";
  }
  writer->run(WriterStep::CommitSpilled);
  EXPECT_FALSE(look(journal_of(db))) << "another client's stat still sees the journal of a transaction that ended";
  std::cout << "committed: journal " << (look(journal_of(db)) ? "seen" : "gone") << "; metadata.db " << *look(db)
            << "\n";

  const Look before_close = *look(db);
  writer->quit();
  const Look closed = *look(db);
  std::cout << "handle closed: " << closed << "\n";
  EXPECT_NE(closed, before_close) << "the close of a handle written since its write time froze left it frozen";

  // VACUUM gives the freed pages back: the file shrinks through a kept-open handle.
  writer = library.writer();
  writer->run(WriterStep::Vacuum);
  const Look vacuumed = *look(db);
  std::cout << "vacuumed through a new handle: metadata.db " << vacuumed << " (on the server's disk "
            << local_look(db).size << " bytes)\n";
  EXPECT_LT(vacuumed.size, closed.size);
  EXPECT_EQ(vacuumed.size, local_look(db).size) << "another client's stat does not see the file shrink";
}

}  // namespace
}  // namespace shelvix
