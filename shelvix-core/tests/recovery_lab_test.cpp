// Recovery work that needs root in the lab: folders of another user in the temporary folder, and
// the recovery of a sound library in a temporary folder that cannot take it, a tmpfs of the
// test's own in the lab's private mount namespace as TMPDIR. Whichever step runs out of room
// (the copies of the file, the journal and the log, SQLite's index of the log or its
// checkpoint), the load says so in one sentence that names the folder and the room the copy
// needs, and that room is enough. A damaged library still says it is unreadable.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/private_folder.h"
#include "calibre_fixture.h"
#include "db/library_open.h"
#include "db/memdb.h"
#include "db/recovery.h"
#include "lab_env.h"
#include "sandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace shelvix {
namespace {

constexpr std::uint64_t kPage = 4096;  // what a tmpfs counts in
constexpr std::uint64_t kMiB = 1 << 20;

std::uint64_t pages(std::uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// Inside the lab, as root: where a test may mount, and own files as another user.
std::optional<bool> root_in_the_lab() {
  if (testing::env_text("SHELVIX_LAB") != "1" || ::geteuid() != 0) return std::nullopt;
  return true;
}

// A tmpfs of a given size over a folder of the test's own, made the temporary folder.
class SmallTemp {
 public:
  explicit SmallTemp(fs::path at) : at_(std::move(at)), tmpdir_("TMPDIR", at_.string()) { fs::create_directories(at_); }
  ~SmallTemp() { unmount(); }
  SmallTemp(const SmallTemp&) = delete;
  SmallTemp& operator=(const SmallTemp&) = delete;

  // A fresh, empty tmpfs of `bytes` (rounded up to pages).
  void mount(std::uint64_t bytes) {
    unmount();
    const std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
    ASSERT_EQ(::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
    mounted_ = true;
  }
  void unmount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
  const fs::path& path() const { return at_; }
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(at_)) names.push_back(entry.path().filename().string());
    return names;
  }

 private:
  fs::path at_;
  testing::ScopedEnv tmpdir_;
  bool mounted_ = false;
};

// The sentence of a temporary folder too full for the copy, and the room it names in MB; nothing
// when `text` is not that sentence.
std::optional<std::uint64_t> room_named(const std::string& text, const fs::path& folder) {
  const std::string head = "The temporary folder " + folder.string() +
                           " is too full for the copy that reads the library as Calibre left it: the copy needs about ";
  const std::string tail = " MB there \u2014 free room in it, or point TMPDIR at a folder with room.";
  if (!text.starts_with(head) || !text.ends_with(tail) || text.size() <= head.size() + tail.size()) return std::nullopt;
  const std::string number = text.substr(head.size(), text.size() - head.size() - tail.size());
  if (number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(number);
}

enum class State {
  HotJournal,  // a writer died in a transaction whose pages spilled into the file
  Log,         // a WAL library whose writer died with commits in its log, which grow the file
};

class RecoveryLab : public ::testing::Test {
 protected:
  void SetUp() override {
    LAB_OR_SKIP(root, root_in_the_lab());
    (void)root;
  }
  void TearDown() override { set_load_time_limits_for_tests(kLoadTimeLimit, kLoadTimeLimit); }

  // A library in `lib` whose files stand as a writer that died left them in `state`.
  void leave_library(State state) {
    const fs::path db = testing::write_calibre_library(lib, {.books = 3000, .folders = false}).db;
    if (state == State::HotJournal) {
      testing::CalibreWriterProcess(db).kill();
      return;
    }
    testing::calibre_sql(db, "PRAGMA journal_mode=WAL");
    sqlite3* open = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &open), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(open, "PRAGMA wal_autocheckpoint=0; UPDATE comments SET text = text || hex(randomblob(1500))",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string file = testing::read_file(db), log = testing::read_file(db.string() + "-wal");
    // Its last close would put the log into the file: the files go back as they were before it.
    sqlite3_close(open);
    testing::write_file(db, file);
    testing::write_file(db.string() + "-wal", log);
  }
  // The bytes of the library's files.
  DbFiles files() const {
    const fs::path db = lib / "metadata.db";
    const auto beside = [](const fs::path& path) { return fs::exists(path) ? testing::read_file(path) : std::string(); };
    return {testing::read_file(db), beside(db.string() + "-journal"), beside(db.string() + "-wal")};
  }

  testing::Sandbox box;
  fs::path lib = box.work / "lib";
};

// The step that runs out of room.
enum class Step { CopyOfTheFile, CopyOfTheJournal, CopyOfTheLog, LogIndex, LogApplied, None };

struct FullCase {
  const char* name;
  State state;
  Step runs_out;
};

void PrintTo(const FullCase& c, std::ostream* out) { *out << c.name; }

class FullTemporaryFolder : public RecoveryLab, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullTemporaryFolder, SaysSoWithTheRoomTheCopyNeedsAndThatRoomIsEnough) {
  leave_library(GetParam().state);
  const DbFiles files = this->files();
  ASSERT_TRUE(needs_recovery(files));
  SmallTemp temp(box.work / "small-tmp");

  // What the recovery gives with room to spare, and the steps' sizes as a tmpfs counts them.
  temp.mount(1ull << 30);
  auto roomy = recovered_database(files);
  ASSERT_TRUE(roomy.ok()) << core_error_display(roomy.error());
  const std::uint64_t file = pages(files.file.size()), journal = pages(files.journal.size());
  const std::uint64_t log = pages(files.log.size()), index = files.log.empty() ? 0 : 32 << 10;
  const std::uint64_t grown = pages(roomy->size()) > file ? pages(roomy->size()) - file : 0;
  // Room for every step before the one that runs out, and half of what that one needs.
  const auto half = [](std::uint64_t bytes) { return pages(bytes / 2); };
  std::uint64_t room = 0;
  switch (GetParam().runs_out) {
    case Step::CopyOfTheFile: room = half(file); break;
    case Step::CopyOfTheJournal: room = file + half(journal); break;
    case Step::CopyOfTheLog: room = file + half(log); break;
    case Step::LogIndex: room = file + log + half(index); break;
    case Step::LogApplied: room = file + log + index + half(grown); break;
    case Step::None: room = file + journal + log + index + grown; break;
  }
  if (GetParam().runs_out == Step::LogApplied) {
    ASSERT_GT(grown, 4 * kPage) << "the log's commits do not grow the file";
  }

  temp.mount(room);
  auto recovered = recovered_database(files);
  if (GetParam().runs_out == Step::None) {
    ASSERT_TRUE(recovered.ok()) << "the rows' sizes miss something: " << core_error_display(recovered.error());
    EXPECT_TRUE(*recovered == *roomy);
    return;
  }
  ASSERT_FALSE(recovered.ok()) << "the step had room";
  const std::string text = core_error_display(recovered.error());
  const auto mb = room_named(text, temp.path());
  ASSERT_TRUE(mb) << text;
  EXPECT_EQ(recovered.error().kind, CoreError::Kind::TempFolder);
  EXPECT_FALSE(recovered.error().malformed);
  EXPECT_EQ(temp.left(), std::vector<std::string>()) << "the failed recovery left its folder";
  // Not far more than it takes: the three files and the file recovered, twice over.
  EXPECT_LE(*mb * kMiB, 2 * (files.file.size() + files.journal.size() + files.log.size() + roomy->size()) + kMiB);

  temp.mount(*mb * kMiB);
  auto with_that_room = recovered_database(files);
  ASSERT_TRUE(with_that_room.ok()) << "the room named is not enough: " << core_error_display(with_that_room.error());
  EXPECT_TRUE(*with_that_room == *roomy);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FullTemporaryFolder,
    ::testing::Values(FullCase{"the_copy_of_the_file", State::HotJournal, Step::CopyOfTheFile},
                      FullCase{"the_copy_of_the_journal", State::HotJournal, Step::CopyOfTheJournal},
                      FullCase{"room_for_the_hot_journal", State::HotJournal, Step::None},
                      FullCase{"the_copy_of_the_log", State::Log, Step::CopyOfTheLog},
                      FullCase{"the_log_index", State::Log, Step::LogIndex},
                      FullCase{"the_log_applied", State::Log, Step::LogApplied},
                      FullCase{"room_for_the_log", State::Log, Step::None}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes that are no database are the library's fault, and still said to be unreadable, beside a
// journal that needs the recovery, in a temporary folder with room.
TEST_F(RecoveryLab, BytesThatAreNoDatabaseAreStillUnreadable) {
  SmallTemp temp(box.work / "small-tmp");
  temp.mount(1ull << 30);
  std::string garbage;
  while (garbage.size() < 8192) garbage += "not a database. ";
  auto recovered = recovered_database({garbage, garbage, {}});
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(core_error_display(recovered.error()), "Calibre database unreadable: file is not a database");
  EXPECT_TRUE(recovered.error().malformed);
}

// The public load of a sound local library whose last state needs SQLite's recovery: a full
// temporary folder answers with its sentence, never "unreadable"; the room it names is enough.
struct LoadCase {
  const char* name;
  State state;
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class LoadWithAFullTemporaryFolder : public RecoveryLab, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadWithAFullTemporaryFolder, SaysSoAndLoadsOnceThereIsRoom) {
  leave_library(GetParam().state);
  const fs::path db = lib / "metadata.db";
  const std::string committed = testing::library_rows_as_sqlite_reads(db);
  const Json config = {{"source", "local"}, {"local_dir", lib.string()}, {"fresh", "1"}};
  SmallTemp temp(box.work / "small-tmp");
  temp.mount(64 << 10);
  set_load_time_limits_for_tests(10s, 10s);

  auto loaded = open_library_cached(config);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().find("unreadable"), std::string::npos) << loaded.error();
  const auto mb = room_named(loaded.error(), temp.path());
  ASSERT_TRUE(mb) << loaded.error();

  temp.mount(*mb * kMiB);
  auto again = open_library_cached(config);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(testing::library_rows(again->db.get()), committed);
}

INSTANTIATE_TEST_SUITE_P(States, LoadWithAFullTemporaryFolder,
                         ::testing::Values(LoadCase{"a_hot_journal", State::HotJournal}, LoadCase{"a_log", State::Log}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder made as ours but of another user is not ours, even to root.
TEST(PrivateFolderSweepAsRoot, LeavesAFolderOfAnotherUser) {
  LAB_OR_SKIP(root, root_in_the_lab());
  (void)root;
  const testing::TempDir parent;
  const fs::path other = parent / "shelvix-meta-4242-aB3dEf";
  fs::create_directory(other);
  testing::write_file(other / "metadata.db", "theirs");
  fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::lchown((other / "metadata.db").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::lchown(other.c_str(), kNobody, kNobody), 0);
  constexpr std::string_view kNames[] = {"metadata.db"};
  sweep_private_folders(parent.path(), {"shelvix-meta", kNames});
  EXPECT_EQ(testing::read_file(other / "metadata.db"), "theirs");
}

}  // namespace
}  // namespace shelvix
