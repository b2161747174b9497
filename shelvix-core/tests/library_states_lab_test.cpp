// A library as its other writers leave it, read as SQLite itself reads its files: every load shows
// one state a writer committed, never a mix of two, and what is kept is that state. The same table
// of states for a library in a folder and on the lab's Samba share.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "base/db_header.h"
#include "calibre_fixture.h"
#include "db/data_dir.h"
#include "db/library_open.h"
#include "db/memdb.h"
#include "sandbox.h"
#include "smb_lab.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace shelvix {
namespace {

enum class Source { Local, Smb };

enum class State {
  RollbackCommitInsideRead,  // Calibre's own mode: a commit lands while the file is read
  WalCommitInsideRead,       // a writer opens the WAL library, commits and closes (a checkpoint)
  WalWriterOpen,             // a writer keeps the WAL library open, its commits in the log
  WalWriterOpenCheckpointed, // the same after a checkpoint: the log stays, its frames in the file
  KilledWriter,              // a writer died in a transaction whose pages spilled: a hot journal
  HeldTransaction,           // a writer holds such a transaction open
};

struct StateCase {
  std::string name;
  State state;
  Source source;
};

void PrintTo(const StateCase& c, std::ostream* out) { *out << c.name; }

bool wal(State s) { return s == State::WalCommitInsideRead || s == State::WalWriterOpen || s == State::WalWriterOpenCheckpointed; }

// A commit that rewrites every title and keeps the file's size: only the bytes tell it.
constexpr const char* kEveryTitleChanged = "BEGIN; UPDATE books SET title = upper(title); COMMIT;";

// Counts the reads of a database that got a first chunk in, and lands `commit` inside the first.
class ReadCounter {
 public:
  explicit ReadCounter(std::function<void()> commit = {}) : commit_(std::move(commit)) {
    set_db_read_hook_for_tests([this] {
      if (reads_++ == 0 && commit_) commit_();
    });
  }
  ~ReadCounter() { set_db_read_hook_for_tests({}); }
  int reads() const { return reads_; }

 private:
  std::function<void()> commit_;
  std::atomic<int> reads_{0};
};

std::string quick_check(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
  std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "no row";
  sqlite3_finalize(st);
  return out;
}

class LibraryStates : public ::testing::TestWithParam<StateCase> {
 protected:
  void SetUp() override {
    if (GetParam().source == Source::Smb) {
      LAB_OR_SKIP(lab, testing::smb_lab());
      smb = lab;
    }
  }
  void TearDown() override {
    set_load_time_limits_for_tests(kLoadTimeLimit, kLoadTimeLimit);
    if (!folder.empty()) fs::remove_all(folder);
  }

  // A library of this test's own, in a folder or on the share (readable by the share's user).
  fs::path make_library(std::size_t books) {
    folder = smb ? fs::path(smb->share_dir) / ("States " + std::to_string(::getpid()) + " " + GetParam().name)
                 : box.work / "library";
    testing::write_calibre_library(folder, {.books = books, .folders = false});
    fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(folder / "metadata.db", fs::perms::others_read, fs::perm_options::add);
    return folder / "metadata.db";
  }

  Json fresh_config() const {
    if (!smb) return {{"source", "local"}, {"local_dir", folder.string()}, {"fresh", "1"}};
    return {{"source", "smb"}, {"host", smb->host},         {"share", smb->share}, {"user", smb->user},
            {"pass", smb->pass}, {"remote_dir", folder.filename().string()}, {"domain", ""}, {"fresh", "1"}};
  }

  testing::Sandbox box;
  std::optional<testing::SmbLab> smb;
  fs::path folder;
};

TEST_P(LibraryStates, EveryLoadIsOneCommittedStateAndSoIsWhatIsKept) {
  const State state = GetParam().state;
  // Larger than the reads an SMB fetch asks for ahead of its first chunk, so a commit lands
  // while the file is still being read.
  const fs::path db = make_library(8000);
  if (wal(state)) testing::calibre_sql(db, "PRAGMA journal_mode=WAL");
  const std::string before = testing::library_rows_as_sqlite_reads(db);

  // What another writer holds of the library while it is read.
  struct Open {
    sqlite3* db = nullptr;
    ~Open() { sqlite3_close(db); }
  } open;
  std::unique_ptr<testing::CalibreWriterProcess> writer;
  std::unique_ptr<testing::LandingCommit> landing;
  std::function<void()> commit;
  switch (state) {
    case State::RollbackCommitInsideRead:
    case State::WalCommitInsideRead:
      // As another connection of Calibre's: a read that holds SQLite's lock holds it back.
      commit = [&] {
        landing = std::make_unique<testing::LandingCommit>(db, kEveryTitleChanged);
        landing->wait_started();
      };
      break;
    case State::WalWriterOpen:
    case State::WalWriterOpenCheckpointed:
      ASSERT_EQ(sqlite3_open(db.c_str(), &open.db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(open.db, "PRAGMA wal_autocheckpoint=0; UPDATE tags SET name = 'Only In The Log ' || id",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      if (state == State::WalWriterOpenCheckpointed) {
        ASSERT_EQ(sqlite3_exec(open.db, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr), SQLITE_OK);
      }
      ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
      break;
    case State::KilledWriter:
    case State::HeldTransaction:
      writer = std::make_unique<testing::CalibreWriterProcess>(db);
      if (state == State::KilledWriter) writer->kill();
      ASSERT_GT(fs::file_size(db.string() + "-journal"), 0u);
      break;
  }
  // Each file stays as the writer left it unless the writer changes it: what SQLite reads of
  // them now is the state every load must show.
  std::set<std::string> states;
  if (!commit) states.insert(testing::library_rows_as_sqlite_reads(db));
  for (const auto& entry : fs::directory_iterator(folder)) {
    fs::permissions(entry.path(), fs::perms::others_read, fs::perm_options::add);
  }

  // A patience of 3 s: a read that cannot count is made again, and one that waited for a writer
  // that holds its transaction or has died would fail.
  set_load_time_limits_for_tests(6s, 6s);
  const std::uint64_t size = fs::file_size(db);
  const ReadCounter counter(commit);
  auto loaded = open_library_cached(fresh_config());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const std::string shown = testing::library_rows(loaded->db.get());
  if (commit) {
    ASSERT_TRUE(landing);
    landing->finish();
    states = {before, testing::library_rows_as_sqlite_reads(db)};
    ASSERT_EQ(states.size(), 2u) << "the commit changed nothing";
    ASSERT_EQ(fs::file_size(db), size) << "the commit changed the file's size, which alone tells it";
    // Locally the read holds SQLite's lock, so a rollback commit waits for it and lands after.
    const bool held_back = GetParam().source == Source::Local && !wal(state);
    EXPECT_EQ(counter.reads(), held_back ? 1 : 2) << "the read the commit landed in counts, or a later one does not";
  } else {
    EXPECT_EQ(counter.reads(), 1) << "a state that stays as it is was read more than once";
  }
  EXPECT_TRUE(states.count(shown)) << "the load is no state a writer committed:\n" << shown.substr(0, 400);
  EXPECT_EQ(quick_check(loaded->db.get()), "ok");
  if (state == State::KilledWriter || state == State::HeldTransaction) {
    EXPECT_EQ(shown, before) << "the last committed state is the one before the writer's transaction";
  }

  if (smb) {
    // The offline copy is that same state, whole.
    auto kept = open_metadata_bytes(testing::read_file(metadata_cache_path(LibraryKind::Smb)));
    ASSERT_TRUE(kept.ok()) << core_error_display(kept.error());
    EXPECT_EQ(testing::library_rows(kept->get()), shown);
    EXPECT_EQ(quick_check(kept->get()), "ok");
  }
}

std::vector<StateCase> state_cases() {
  const std::pair<std::string, State> states[] = {
      {"rollback_commit_inside_read", State::RollbackCommitInsideRead},
      {"wal_commit_inside_read", State::WalCommitInsideRead},
      {"wal_writer_open", State::WalWriterOpen},
      {"wal_writer_open_checkpointed", State::WalWriterOpenCheckpointed},
      {"killed_writer", State::KilledWriter},
      {"held_transaction", State::HeldTransaction},
  };
  std::vector<StateCase> cases;
  for (const auto& [name, state] : states) {
    cases.push_back({"local_" + name, state, Source::Local});
    cases.push_back({"smb_" + name, state, Source::Smb});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(States, LibraryStates, ::testing::ValuesIn(state_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace shelvix
