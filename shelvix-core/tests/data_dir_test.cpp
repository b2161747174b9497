#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "db/data_dir.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::write_file;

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
  fs::remove_all(home.path() / ".local");
  EXPECT_EQ(covers_dir(), expected / "covers");
  EXPECT_TRUE(fs::is_directory(expected / "covers"));
  EXPECT_EQ(metadata_cache_path(LibraryKind::Smb), expected / "smb-metadata.db");
  EXPECT_EQ(metadata_cache_path(LibraryKind::Local), expected / "local-metadata.db");
  EXPECT_FALSE(fs::exists(expected / "local-metadata.db"));
}

TEST(CoreDataDir, FallsBackToHomeThenToTheCurrentFolder) {
  TempHome home;
  {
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
  write_file_atomically(target, "first");
  EXPECT_EQ(read_file(target), "first");
  write_file_atomically(target, "second");
  EXPECT_EQ(read_file(target), "second");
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
  names.erase(std::remove_if(names.begin(), names.end(), [](auto& n) { return n.rfind("smb-metadata.", 0) != 0; }),
              names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "smb-metadata.db");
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
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The file size limit cuts the write short, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    write_file_atomically(target, std::string(1 << 20, 'n'));
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"copy.db"});
}

TEST(ReadMetadataCopy, GivesBytesWithAgeAndTreatsEmptyOrMissingAsNoCopy) {
  TempHome home;
  const fs::path copy = home.path() / "smb-metadata.db";
  EXPECT_FALSE(read_metadata_copy(copy));
  write_file(copy, "");
  EXPECT_FALSE(read_metadata_copy(copy));
  write_file(copy, "db");
  auto set_mtime = [&](long offset_secs) {
    timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + offset_secs, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  };
  set_mtime(-90);
  auto aged = read_metadata_copy(copy);
  ASSERT_TRUE(aged);
  EXPECT_EQ(aged->bytes, "db");
  EXPECT_GE(aged->age_secs, 90u);
  EXPECT_LE(aged->age_secs, 91u);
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
  EXPECT_FALSE(write_file_atomically(target, ""));
  EXPECT_FALSE(file_stamp(home.path() / "missing"));
}

TEST(ReadWholeFile, StopsAtItsLimit) {
  auto endless = read_whole_file("/dev/zero", nullptr, 100000);
  ASSERT_TRUE(endless);
  EXPECT_EQ(endless->size(), 100000u);
  TempHome home;
  write_file(home.path() / "f", "0123456789");
  EXPECT_EQ(read_whole_file(home.path() / "f", nullptr, 4), "0123");
  EXPECT_EQ(read_whole_file(home.path() / "f"), "0123456789");
}

}  // namespace
}  // namespace shelvix
