// SQLite's own recovery of a library's files, on a private copy: what it gives and what it never
// touches.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/private_folder.h"
#include "calibre_fixture.h"
#include "db/memdb.h"
#include "db/recovery.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

void put_big_endian(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
}

// The files of a library as its writer holds them in a transaction whose pages spilled: a hot
// journal beside the file, once copied.
DbFiles hot_journal(const fs::path& db) {
  const testing::CalibreWriter writer(db);
  DbFiles files{testing::read_file(db), testing::read_file(db.string() + "-journal"), {}};
  EXPECT_TRUE(needs_recovery(files));
  return files;
}

// A journal may end with the name of a super-journal (a transaction over several databases).
// SQLite would look that name up on this machine and, finding none of its journals hot, delete
// the file it names: a library's journal must never reach a file of the user's.
TEST(Recovery, AJournalThatNamesASuperJournalRollsBackAndTouchesNoFileOfThisMachine) {
  testing::Sandbox box;
  const fs::path db = testing::write_calibre_library(box.work / "lib", {.books = 300, .folders = false}).db;
  const std::string before = testing::library_rows_as_sqlite_reads(db);
  DbFiles files = hot_journal(db);
  const fs::path victim = box.work / "notes.txt";
  testing::write_file(victim, "a file of the user's\n");
  // The super-journal record: a page number, the name, its length, its checksum, the magic.
  const std::string name = victim.string();
  std::uint32_t sum = 0;
  for (const char c : name) sum += static_cast<unsigned char>(c);
  put_big_endian(files.journal, (0x40000000u / 4096) + 1);
  files.journal += name;
  put_big_endian(files.journal, static_cast<std::uint32_t>(name.size()));
  put_big_endian(files.journal, sum);
  files.journal += std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);

  auto recovered = recovered_database(std::move(files));
  ASSERT_TRUE(recovered.ok()) << core_error_display(recovered.error());
  EXPECT_EQ(testing::read_file(victim), "a file of the user's\n");
  auto opened = open_metadata_bytes(std::move(*recovered));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(testing::library_rows(opened->get()), before);
}

// The private folders in the temporary folder of the sandbox.
std::vector<std::string> temporary_names(const testing::Sandbox& box) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(box.tmp.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("shelvix-meta-")) names.push_back(name);
  }
  return names;
}

// A process killed in its recovery leaves its private folder with the whole library in it, as one
// of the last version left it without a lock; the next recovery removes both.
TEST(Recovery, TheNextRecoveryRemovesTheFoldersOfRecoveriesThatEnded) {
  testing::Sandbox box;
  const fs::path db = testing::write_calibre_library(box.work / "lib", {.books = 300, .folders = false}).db;
  const std::string before = testing::library_rows_as_sqlite_reads(db);
  const DbFiles files = hot_journal(db);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Stops once SQLite has made its database of the copies, before the folder is removed.
    set_private_folder_hook_for_tests([&](FolderStep step) {
      if (step != FolderStep::Clear) return;
      if (::write(ready[1], "r", 1) != 1) ::_exit(2);
      ::pause();
    });
    (void)recovered_database(files);
    ::_exit(1);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool stopped = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(stopped);
  const auto left = temporary_names(box);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(box.tmp / left[0] / "metadata.db"));
  const fs::path last_version = box.tmp / "shelvix-meta-4242-Ab3dEf";
  fs::create_directory(last_version);
  testing::write_file(last_version / "metadata.db", testing::read_file(db));
  fs::permissions(last_version, fs::perms::owner_all, fs::perm_options::replace);

  auto recovered = recovered_database(files);
  ASSERT_TRUE(recovered.ok()) << core_error_display(recovered.error());
  EXPECT_EQ(temporary_names(box), std::vector<std::string>());
  auto opened = open_metadata_bytes(std::move(*recovered));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(testing::library_rows(opened->get()), before);
}

// A temporary folder that is not there is the folder's fault too, not the library's.
TEST(Recovery, ATemporaryFolderThatIsNotThereSaysSo) {
  testing::Sandbox box;
  const fs::path db = testing::write_calibre_library(box.work / "lib", {.books = 300, .folders = false}).db;
  const DbFiles files = hot_journal(db);
  const testing::ScopedEnv tmpdir("TMPDIR", (box.work / "gone").string());
  auto recovered = recovered_database(files);
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(core_error_display(recovered.error()),
            "The temporary folder " + (box.work / "gone").string() +
                " could not take the copy that reads the library as Calibre left it (No such file or directory): the "
                "copy needs about 1 MB there \u2014 free room in it, or point TMPDIR at a folder with room.");
}

}  // namespace
}  // namespace shelvix
