/*
 * Checks the text a user sees for a CoreError and the translation of SMB errors into CoreErrors.
 * Two tables drive it: a test body reads one row through GetParam, calls the function under test
 * and compares the result with the expected values stored in that row. The expected texts are
 * spelled out in full, so changing a word or a line break in the display code means changing the
 * row here too. The name of a row becomes the suffix of its test name.
 */
#include <gtest/gtest.h>

#include "db/core_error.h"

namespace shelvix {
namespace {

struct DisplayCase {
  const char* name;
  CoreError error;
  std::string text;
};

class CoreErrorDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(CoreErrorDisplay, GivesTheUserText) { EXPECT_EQ(core_error_display(GetParam().error), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Table, CoreErrorDisplay,
    ::testing::Values(
        DisplayCase{"other_unchanged", CoreError::other("just this"), "just this"},
        DisplayCase{"not_found",
                    {CoreError::Kind::NotFound, "smb://h/s/metadata.db", "empty file"},
                    "Calibre database not found at smb://h/s/metadata.db.\nCheck Settings \u2192 SMB server and Calibre "
                    "path.\nempty file"},
        DisplayCase{"not_found_in_a_local_folder",
                    {CoreError::Kind::NotFound, "file:///books/metadata.db", "No such file or directory"},
                    "Calibre database not found at file:///books/metadata.db.\nCheck the Local Calibre Path in "
                    "Settings \u2192 Library Source.\nNo such file or directory"},
        DisplayCase{"not_found_without_place",
                    CoreError::not_found("", "empty file"),
                    "Calibre database not found at .\nCheck Settings \u2192 SMB server and Calibre path.\nempty file"},
        DisplayCase{"login_failed",
                    {CoreError::Kind::LoginFailed, "smb://h/s/m", "denied"},
                    "SMB login failed for smb://h/s/m.\nCheck Settings \u2192 SMB user and password.\ndenied"},
        DisplayCase{"unreachable",
                    {CoreError::Kind::Unreachable, "file:///x/metadata.db", "refused"},
                    "Could not reach the Calibre database at file:///x/metadata.db.\nrefused"},
        DisplayCase{"empty", CoreError::empty("smb://h/s/metadata.db"),
                    "The Calibre database at smb://h/s/metadata.db is an empty file.\nCheck Settings \u2192 SMB server "
                    "and Calibre path."},
        DisplayCase{"empty_in_a_local_folder", CoreError::empty("file:///books/metadata.db"),
                    "The Calibre database at file:///books/metadata.db is an empty file.\nCheck the Local Calibre Path "
                    "in Settings \u2192 Library Source."},
        DisplayCase{"unreadable", CoreError::unreadable("file is not a database"),
                    "Calibre database unreadable: file is not a database"},
        DisplayCase{"a_full_temporary_folder_in_whole_megabytes_up", CoreError::temp_folder("/tmp", (5 << 20) + 1, ""),
                    "The temporary folder /tmp is too full for the copy that reads the library as Calibre left it: the "
                    "copy needs about 6 MB there \u2014 free room in it, or point TMPDIR at a folder with room."},
        DisplayCase{"a_temporary_folder_for_a_small_copy", CoreError::temp_folder("/tmp", 3000, ""),
                    "The temporary folder /tmp is too full for the copy that reads the library as Calibre left it: the "
                    "copy needs about 1 MB there \u2014 free room in it, or point TMPDIR at a folder with room."},
        DisplayCase{"a_temporary_folder_that_cannot_be_written",
                    CoreError::temp_folder("/mnt/ro", 2 << 20, "Read-only file system"),
                    "The temporary folder /mnt/ro could not take the copy that reads the library as Calibre left it "
                    "(Read-only file system): the copy needs about 2 MB there \u2014 free room in it, or point TMPDIR "
                    "at a folder with room."}),
    [](const auto& info) { return std::string(info.param.name); });

struct SmbCase {
  const char* name;
  SmbError::Kind kind;
  CoreError::Kind core;
  std::string detail;
};

class CoreErrorFromSmb : public ::testing::TestWithParam<SmbCase> {};

TEST_P(CoreErrorFromSmb, MapsTheKindAndLeavesThePlaceEmpty) {
  // The same message "M" goes in for every row, so a difference in the resulting detail can come
  // from the kind alone.
  CoreError e = core_error_from_smb({GetParam().kind, "M"});
  EXPECT_EQ(e.kind, GetParam().core);
  EXPECT_EQ(e.detail, GetParam().detail);
  // An SMB error carries no address here, so the caller has to fill in the place before the text
  // is shown; otherwise it reads "not found at ." as in the table above.
  EXPECT_TRUE(e.at.empty());
}

// Network and Sharing both end up as Unreachable. The prefix "sharing violation: " in the detail
// is what still tells them apart after the mapping.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreErrorFromSmb,
    ::testing::Values(SmbCase{"auth", SmbError::Kind::Auth, CoreError::Kind::LoginFailed, "M"},
                      SmbCase{"not_found", SmbError::Kind::NotFound, CoreError::Kind::NotFound, "M"},
                      SmbCase{"network", SmbError::Kind::Network, CoreError::Kind::Unreachable, "M"},
                      SmbCase{"sharing", SmbError::Kind::Sharing, CoreError::Kind::Unreachable, "sharing violation: M"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shelvix
