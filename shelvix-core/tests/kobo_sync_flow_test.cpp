// The copy flow's readers of the device's replies, its command texts and its user texts.
#include <gtest/gtest.h>

#include <string>

#include "kobo/sync/sync_and_open.h"
#include "kobo/sync/sync_book.h"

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
        // BusyBox's own form splits it: the fourth word of the last line is then the percentage.
        DfCase{"split_line_form", "Filesystem           1K-blocks      Used Available Use% Mounted on\n"
                                  "kobo-onboard-storage-partition3\n"
                                  "                         24576         0     24576   0% /mnt/onboard",
               0},
        DfCase{"not_a_mount_point", "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/root 1000 10 2048 1% /",
               2048},
        DfCase{"three_words", "a b c", 0}, DfCase{"percent", "fs 10 10 100% 100% /mnt/onboard", 0},
        DfCase{"plus", "fs 10 1 +9 10% /mnt/onboard", 9}, DfCase{"empty", "", 0},
        DfCase{"too_large", "fs 1 1 99999999999999999999 1% /mnt/onboard", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SyncCommands, FolderCheckQuotesBothPaths) {
  EXPECT_EQ(folder_check_command("/mnt/onboard/O'Hara, Ann/It's.kepub.epub"),
            "mkdir -p '/mnt/onboard/O'\\''Hara, Ann' && if [ -f '/mnt/onboard/O'\\''Hara, Ann/It'\\''s.kepub.epub' ]; "
            "then echo present; else echo absent; fi");
  EXPECT_EQ(folder_check_command("book"), "mkdir -p '' && if [ -f 'book' ]; then echo present; else echo absent; fi");
}

TEST(SyncMessages, TextsAndTheCutOfAnOtherText) {
  EXPECT_EQ(sync_failed_message({SyncError::Kind::StorageFull, {}}), "Kobo storage is full — free space and try again.");
  EXPECT_EQ(sync_failed_message(SyncError::other("")), "Sync failed: ");
  // Characters, not bytes: 500 two-byte characters keep 300.
  std::string long_text;
  for (int i = 0; i < 500; ++i) long_text += "é";
  std::string kept;
  for (int i = 0; i < 300; ++i) kept += "é";
  EXPECT_EQ(sync_failed_message(SyncError::other(long_text)), "Sync failed: " + kept);
}

}  // namespace
}  // namespace shelvix
