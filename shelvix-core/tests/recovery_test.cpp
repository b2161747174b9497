// SQLite's own recovery of a library's files, on a private copy: what it gives and what it never
// touches.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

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

// A journal may end with the name of a super-journal (a transaction over several databases).
// SQLite would look that name up on this machine and, finding none of its journals hot, delete
// the file it names: a library's journal must never reach a file of the user's.
TEST(Recovery, AJournalThatNamesASuperJournalRollsBackAndTouchesNoFileOfThisMachine) {
  testing::Sandbox box;
  const fs::path db = testing::write_calibre_library(box.work / "lib", {.books = 300, .folders = false}).db;
  const std::string before = testing::library_rows_as_sqlite_reads(db);
  DbFiles files;
  {
    const testing::CalibreWriter writer(db);
    files = {testing::read_file(db), testing::read_file(db.string() + "-journal"), {}};
  }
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

}  // namespace
}  // namespace shelvix
