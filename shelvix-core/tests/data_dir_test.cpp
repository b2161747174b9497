/*
 * Tests where the program keeps its data, how files there are replaced, and how they are read
 * back. Writes go to a temporary sibling that is then renamed over the target, so a reader meets
 * either the old content or the new. Reads accept regular files up to a given size and must return
 * promptly even for a FIFO or a device. The tests work in a temporary home folder, and those that
 * could hang run under a time limit.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "db/data_dir.h"
#include "bounded.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace shelvix {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::write_file;

// Sorted, because directory_iterator gives no fixed order and the tests compare whole lists and
// positions.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CoreDataDir, LivesUnderTheXdgDataHomeAndComesBackWhenDeleted) {
  TempHome home;
  const fs::path expected = home.path() / ".local/share/marvek/Shelvix/data";
  EXPECT_EQ(core_data_dir(), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  // The folder is removed while the program runs. The next call has to create it again, so its
  // existence must not be remembered from the first call.
  fs::remove_all(home.path() / ".local");
  EXPECT_EQ(covers_dir(), expected / "covers");
  EXPECT_TRUE(fs::is_directory(expected / "covers"));
  EXPECT_EQ(metadata_cache_path(LibraryKind::Smb), expected / "smb-metadata.db");
  EXPECT_EQ(metadata_cache_path(LibraryKind::Local), expected / "local-metadata.db");
  // The path functions create the folder but not the file; its absence is how a caller learns that
  // there is no copy yet.
  EXPECT_FALSE(fs::exists(expected / "local-metadata.db"));
}

TEST(CoreDataDir, FallsBackToHomeThenToTheCurrentFolder) {
  TempHome home;
  {
    // A relative XDG_DATA_HOME is ignored, as the XDG specification asks, and the folder under
    // HOME is used instead.
    testing::ScopedEnv relative("XDG_DATA_HOME", "relative/share");
    EXPECT_EQ(core_data_dir(), home.path() / ".local/share/marvek/Shelvix/data");
  }
  testing::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(core_data_dir(), fs::path("."));
}

TEST(WriteFileAtomically, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempHome home;
  const fs::path target = home.path() / "d" / "smb-metadata.db";
  // The parent folder "d" does not exist yet, so the write has to create it.
  write_file_atomically(target, "first");
  EXPECT_EQ(read_file(target), "first");
  write_file_atomically(target, "second");
  EXPECT_EQ(read_file(target), "second");
  // Empty content is not written: the target keeps "second" and is not cut to nothing.
  write_file_atomically(target, "");
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"smb-metadata.db"});
}

TEST(WriteFileAtomically, AFailedRenameKeepsTheTargetAndTheNamedTemporarySibling) {
  TempHome home;
  const fs::path target = home.path() / "smb-metadata.db";
  write_file(target / "inside", "x");  // a non-empty folder cannot be replaced by a file
  write_file_atomically(target, "bytes");
  EXPECT_TRUE(fs::is_directory(target));
  auto names = names_in(home.path());
  // Keeps the names that start with "smb-metadata.", so other entries in the home folder do not
  // disturb the count. The list stays sorted, with ".db" before ".tmp-".
  names.erase(std::remove_if(names.begin(), names.end(), [](auto& n) { return n.rfind("smb-metadata.", 0) != 0; }),
              names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "smb-metadata.db");
  // The temporary name holds the process id and a number of at most nine digits, which keeps two
  // processes from writing to the same sibling.
  const std::string prefix = "smb-metadata.tmp-" + std::to_string(getpid()) + "-";
  ASSERT_EQ(names[1].rfind(prefix, 0), 0u) << names[1];
  const std::string nanos = names[1].substr(prefix.size());
  EXPECT_TRUE(!nanos.empty() && nanos.size() <= 9 && nanos.find_first_not_of("0123456789") == std::string::npos)
      << names[1];
}

TEST(WriteFileAtomically, AnInterruptedWriteLeavesTheOldFileWhole) {
  TempHome home;
  const fs::path target = home.path() / "copy.db";
  write_file(target, "old content");
  // The size limit is set in a child process because it applies to the whole process and would cut
  // short the writes of later tests too.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The file size limit cuts the write short, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit of 4096 bytes is far below the 1 MiB written next. With SIGXFSZ ignored, the write
    // fails with an error instead of the signal killing the child, so the cleanup code gets its
    // turn.
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    write_file_atomically(target, std::string(1 << 20, 'n'));
    // Leaves without running destructors; a normal return would let the child's copy of TempHome
    // remove the folder the parent still checks.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(read_file(target), "old content");
  // After a failed write the temporary file is gone, unlike after a failed rename, where it holds
  // the complete new content and is kept.
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"copy.db"});
}

TEST(ReadMetadataCopy, GivesBytesWithAgeAndTreatsEmptyOrMissingAsNoCopy) {
  TempHome home;
  const fs::path copy = home.path() / "smb-metadata.db";
  EXPECT_FALSE(read_metadata_copy(copy));
  write_file(copy, "");
  EXPECT_FALSE(read_metadata_copy(copy));
  write_file(copy, "db");
  // UTIME_OMIT leaves the access time alone, so only the modification time, from which the age is
  // taken, is moved.
  auto set_mtime = [&](long offset_secs) {
    timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + offset_secs, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  };
  set_mtime(-90);
  auto aged = read_metadata_copy(copy);
  ASSERT_TRUE(aged);
  EXPECT_EQ(aged->bytes, "db");
  EXPECT_GE(aged->age_secs, 90u);
  // The clock may pass into the next second between setting the time and reading it, so 91 is
  // allowed as well.
  EXPECT_LE(aged->age_secs, 91u);
  // A time one hour ahead would make the age negative, which an unsigned number cannot hold; the
  // reader reports kUnknownAge instead.
  set_mtime(3600);
  EXPECT_EQ(read_metadata_copy(copy)->age_secs, kUnknownAge);
  EXPECT_FALSE(read_metadata_copy(home.path()));  // a folder is no copy
}

TEST(WriteFileAtomically, StampsTheFileItPutInPlace) {
  TempHome home;
  const fs::path target = home.path() / "copy.db";
  const auto first = write_file_atomically(target, "first");
  ASSERT_TRUE(first);
  EXPECT_EQ(first, file_stamp(target));
  EXPECT_EQ(first->size, 5u);
  const auto second = write_file_atomically(target, "other");
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);  // same size, another file
  EXPECT_EQ(second, file_stamp(target));
  // An empty stamp tells the caller that nothing was put in place, here because the content was
  // empty.
  EXPECT_FALSE(write_file_atomically(target, ""));
  EXPECT_FALSE(file_stamp(home.path() / "missing"));
}

// One path to read and the outcome expected. The path is made by a function because the temporary
// folder does not exist until the test runs.
struct ReadCase {
  const char* name;
  std::function<fs::path(const fs::path& dir)> make;  // the path to read
  std::uint64_t cap;
  FileOwner owner;
  std::optional<std::string> bytes;  // nothing: refused
  // The default covers rows that fail at opening or reading, such as a missing file; rows refused
  // for size or file type name their own kind.
  ReadFailure::Kind fault = ReadFailure::Kind::Failed;
};

fs::path ten_bytes(const fs::path& dir) {
  write_file(dir / "f", "0123456789");
  return dir / "f";
}

fs::path link_to_ten_bytes(const fs::path& dir) {
  fs::create_symlink(ten_bytes(dir), dir / "link");
  return dir / "link";
}

fs::path fifo(const fs::path& dir) {
  // EXPECT and not ASSERT, since ASSERT returns without a value and so does not compile in a
  // function that returns a path.
  EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  return dir / "fifo";
}

class ReadRegularFile : public ::testing::TestWithParam<ReadCase> {};

// Every read is bounded in time: a FIFO opened the blocking way waits for a writer for ever.
TEST_P(ReadRegularFile, ReadsOnlyRegularFilesWithinTheCapAndNeverWaits) {
  const ReadCase& c = GetParam();
  testing::TempDir dir;
  const fs::path path = c.make(dir.path());
  // Two results are nested here: the outer one says whether the call came back in time, the inner
  // one whether it read the file or refused it.
  auto read = testing::finishes_within(5000ms, [&] { return read_regular_file(path, c.cap, c.owner); });
  ASSERT_TRUE(read) << "the read hung";
  if (c.bytes) {
    ASSERT_TRUE(*read) << read->error().text();
    EXPECT_EQ(**read, *c.bytes);
  } else {
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error().kind, c.fault);
  }
}

// The cap is inclusive: ten bytes pass with a cap of 10 and are TooLarge with 9. The same link is
// followed for FileOwner::Outside and refused for FileOwner::Core, because the user may link their
// own files while the program's folder should hold none. A folder fails as a plain error, not as
// NotRegular.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadRegularFile,
    ::testing::Values(
        ReadCase{"within_the_cap", ten_bytes, 10, FileOwner::Core, "0123456789"},
        ReadCase{"over_the_cap", ten_bytes, 9, FileOwner::Core, std::nullopt, ReadFailure::Kind::TooLarge},
        ReadCase{"missing", [](const fs::path& d) { return d / "none"; }, 10, FileOwner::Core, std::nullopt},
        ReadCase{"fifo", fifo, 10, FileOwner::Outside, std::nullopt, ReadFailure::Kind::NotRegular},
        ReadCase{"endless_device", [](const fs::path&) { return fs::path("/dev/zero"); }, 100000, FileOwner::Outside,
                 std::nullopt, ReadFailure::Kind::NotRegular},
        ReadCase{"folder", [](const fs::path& d) { return d; }, 10, FileOwner::Outside, std::nullopt},
        ReadCase{"link_to_a_file_of_the_user", link_to_ten_bytes, 10, FileOwner::Outside, "0123456789"},
        ReadCase{"link_in_the_core_folder", link_to_ten_bytes, 10, FileOwner::Core, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadRegularFile, SaysWhyItRefused) {
  testing::TempDir dir;
  EXPECT_TRUE(read_regular_file(dir / "none", 1, FileOwner::Core).error().missing());
  // The text names the size found, 10, and not the cap of 4.
  EXPECT_EQ(read_regular_file(ten_bytes(dir.path()), 4, FileOwner::Core).error().text(), "unusable size 10");
  EXPECT_EQ(read_regular_file(dir.path(), 4, FileOwner::Core).error().text(), "Is a directory");
  EXPECT_EQ(read_regular_file("/dev/null", 4, FileOwner::Core).error().text(), "not a regular file");
}

TEST(MetadataCopy, APlantedFifoOrLinkIsNoCopy) {
  TempHome home;
  const fs::path copy = metadata_cache_path(LibraryKind::Smb);
  ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
  auto read = testing::finishes_within(5000ms, [&] { return read_metadata_copy(copy); });
  ASSERT_TRUE(read) << "the read hung";
  EXPECT_FALSE(*read);
  // The FIFO has to go first, as create_symlink fails when the name is already taken.
  fs::remove(copy);
  fs::create_symlink("/dev/zero", copy);
  EXPECT_FALSE(read_metadata_copy(copy));
}

}  // namespace
}  // namespace shelvix
