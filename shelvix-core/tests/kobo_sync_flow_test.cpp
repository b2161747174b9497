// The copy flow's readers of the device's replies, its command texts and its user texts.
#include <gtest/gtest.h>

#include <string>

#include "base/runtime.h"
#include "calibre_fixture.h"
#include "kobo/sync/sync_and_open.h"
#include "kobo/sync/sync_book.h"
#include "temp_dir.h"

namespace shelvix {
namespace {

struct DfCase {
  const char* name;
  const char* output;
  std::uint64_t kib;
};

class OnboardFreeKib : public ::testing::TestWithParam<DfCase> {};

TEST_P(OnboardFreeKib, Reads) { EXPECT_EQ(onboard_free_kib(GetParam().output), GetParam().kib); }

INSTANTIATE_TEST_SUITE_P(
    Cases, OnboardFreeKib,
    ::testing::Values(
        DfCase{"posix", "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                        "/dev/mmcblk0p3 7234560 1345676 5888884 19% /mnt/onboard",
               5888884},
        // The POSIX form keeps a long name on the line; the line of /mnt/onboard is the one read.
        DfCase{"long_name", "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                            "kobo-onboard-storage-partition3 24576 0 24576 0% /mnt/onboard\n"
                            "tmpfs 100 1 99 1% /mnt/onboard/x",
               24576},
        // BusyBox's own form splits it: the fourth word of that line is the percentage, so the
        // line is read from its end.
        DfCase{"split_line_form", "Filesystem           1K-blocks      Used Available Use% Mounted on\n"
                                  "kobo-onboard-storage-partition3\n"
                                  "                         24576         0     24576   0% /mnt/onboard",
               24576},
        DfCase{"busybox_form", "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/mmcblk0p3 7234560 1345676 5888884 19% /mnt/onboard",
               5888884},
        DfCase{"not_a_mount_point", "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/root 1000 10 2048 1% /",
               2048},
        DfCase{"three_words", "a b c", 0}, DfCase{"percent", "fs 10 10 100% 100% /mnt/onboard", 0},
        DfCase{"plus", "fs 10 1 +9 10% /mnt/onboard", 9}, DfCase{"empty", "", 0},
        DfCase{"too_large", "fs 1 1 99999999999999999999 1% /mnt/onboard", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FreeSpaceReply, ThePartialFileLineIsNotDfs) {
  const std::string reply = "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                            "/dev/root 1000 10 2048 1% /\npartial:10485760";
  EXPECT_EQ(onboard_free_kib(reply), 2048u);
  EXPECT_EQ(partial_bytes_reported(reply), 10485760u);
  EXPECT_EQ(partial_bytes_reported("fs 1 1 1 1% /mnt/onboard\npartial:"), 0u);
  EXPECT_EQ(partial_bytes_reported("df: unrecognized option: P"), 0u);
}

TEST(FolderCheckReply, WhatStandsAtTheDestination) {
  using Kind = DestinationFound::Kind;
  EXPECT_EQ(destination_reported("absent"), (DestinationFound{Kind::Absent, 0}));
  EXPECT_EQ(destination_reported("present:5000000"), (DestinationFound{Kind::File, 5000000}));
  EXPECT_EQ(destination_reported("present:0"), (DestinationFound{Kind::File, 0}));
  EXPECT_EQ(destination_reported("present:"), (DestinationFound{Kind::Other, 0}));
  EXPECT_EQ(destination_reported("other"), (DestinationFound{Kind::Other, 0}));
  EXPECT_EQ(destination_reported("mkdir: x\n  present:12\n"), (DestinationFound{Kind::File, 12}));
}

TEST(SyncMessages, TextsAndTheCutOfAnOtherText) {
  EXPECT_EQ(sync_failed_message({SyncError::Kind::StorageFull, {}}), "Kobo storage is full — free space and try again.");
  EXPECT_EQ(sync_failed_message(SyncError::other("")), "Sync failed: ");
  const SyncError other_file{SyncError::Kind::OtherFileOnDevice, "/mnt/onboard/Lee, Ann/Poems - Ann Lee.kepub.epub"};
  EXPECT_EQ(sync_failed_message(other_file),
            "Another file named \"Lee, Ann/Poems - Ann Lee.kepub.epub\" is on the Kobo — it is not this book, so it was "
            "neither replaced nor opened.");
  // Characters, not bytes: 500 two-byte characters keep 300.
  std::string long_text;
  for (int i = 0; i < 500; ++i) long_text += "é";
  std::string kept;
  for (int i = 0; i < 300; ++i) kept += "é";
  EXPECT_EQ(sync_failed_message(SyncError::other(long_text)), "Sync failed: " + kept);
}

// The copy names the book on the device as Calibre shows it: by the first of its authors in the
// order of their links, with the comma that Calibre keeps as "|".
TEST(SyncBookFromTheLibrary, NamesTheFileByTheFirstAuthorAsCalibreShowsIt) {
  testing::TempDir dir;
  const auto fx = testing::write_calibre_library(
      dir.path(), {.books = 3, .epub = [](const testing::FixtureBook&) { return std::string("EPUB"); }});
  testing::calibre_sql(fx.db, R"(
      DELETE FROM books_authors_link; DELETE FROM authors;
      INSERT INTO authors(id, name, sort) VALUES (1, 'Terry Pratchett', 'Pratchett, Terry'),
        (2, 'de Beauvoir| Simone', 'de Beauvoir, Simone');
      INSERT INTO books_authors_link(id, book, author) VALUES (1, 1, 2), (2, 1, 1);
      UPDATE books SET title = 'Good Omens' WHERE id = 1;)");
  const auto book = block_on(load_sync_book(LocalLibrary{fx.root.string()}, 1));
  ASSERT_TRUE(book);
  EXPECT_EQ(book->dest, "/mnt/onboard/de Beauvoir, Simone/Good Omens - de Beauvoir, Simone.kepub.epub");
}

}  // namespace
}  // namespace shelvix
