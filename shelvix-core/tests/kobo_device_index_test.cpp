// The device book list: reading the listing's output, and kobo_index.txt in the data folder.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "calibre_fixture.h"
#include "db/memdb.h"
#include "epub_builder.h"
#include "kobo/data_files.h"
#include "kobo/device_index.h"
#include "kobo/koreader_launch.h"
#include "db/book_lookup.h"
#include "kobo/library_lookup.h"
#include "device_shell.h"
#include "kobo/ssh/shell_command.h"
#include "lab_env.h"
#include "temp_dir.h"

namespace shelvix {
namespace {

namespace fs = std::filesystem;

using Paths = std::vector<std::string>;
using testing::read_file;
using testing::write_file;

// Books anywhere below /mnt/onboard, in sorted order; not Kobo's own files, not macOS's
// "._" shadows, not other formats.
TEST(BookListing, FindsTheDevicesBookFilesInOrder) {
  LAB_OR_SKIP(device, testing::device_shell());
  // Three files to be found and three to be passed over: one in Kobo's own folder, one "._" shadow
  // and one PDF. The quote and $(x) in a name must come back unchanged.
  for (const char* file : {"/mnt/onboard/b.epub", "/mnt/onboard/Shelf/It's $(x).kepub.epub", "/mnt/onboard/a b.epub",
                           "/mnt/onboard/.kobo/kepub/c.epub", "/mnt/onboard/._d.epub", "/mnt/onboard/e.pdf"}) {
    fs::create_directories((device / file).parent_path());
    write_file(device / file, "x");
  }
  // Runs the real listing command in the device's shell, so the search and the parser are tested
  // as a pair.
  const auto listed = device.run(std::string(kListBooksCommand.text));
  ASSERT_EQ(listed.status, 0) << listed.output;
  const auto paths = parse_book_listing({listed.output, listed.status});
  ASSERT_TRUE(paths);
  // The order is by bytes: the capital S of "Shelf" sorts before the small "a b" and "b".
  EXPECT_EQ(*paths, (Paths{"/mnt/onboard/Shelf/It's $(x).kepub.epub", "/mnt/onboard/a b.epub", "/mnt/onboard/b.epub"}));
}

// Spaces, tabs and the carriage return around a line go, spaces within a path stay, and "noise" is
// dropped for lacking the slash. Empty output with status 0 is a valid empty list, not a failure.
TEST(BookListing, KeepsTrimmedLinesThatBeginWithASlash) {
  const auto paths = parse_book_listing(
      {" /mnt/onboard/a.epub\r\nnoise\n\n\t/mnt/onboard/b c.kepub.epub  \n/mnt/onboard/d.epub", 0});
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (Paths{"/mnt/onboard/a.epub", "/mnt/onboard/b c.kepub.epub", "/mnt/onboard/d.epub"}));
  EXPECT_EQ(*parse_book_listing({"", 0}), Paths{});
}

// A book path in the output outweighs a bad status, because part of a list is still of use. The
// cut-off "b.ep" is kept along with it. A lone "a.pdf" does not count as a book path, so there
// status 2 is a failure, and its code is passed on.
TEST(BookListing, AFailedStatusCountsOnlyWithoutBookPaths) {
  // Cut short by the time-out: what came is used, the runner's own line dropped.
  const auto partial = parse_book_listing({"/mnt/onboard/a.epub\n/mnt/onboard/b.ep\n(timed out)", 124});
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, (Paths{"/mnt/onboard/a.epub", "/mnt/onboard/b.ep"}));
  const auto failed = parse_book_listing({"find: /mnt/onboard: No such file or directory", 1});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (KoboFailed{"Failed to list books on Kobo: the search for book files ended with status 1 — try again.", 1}));
  const auto no_epub = parse_book_listing({"/mnt/onboard/a.pdf", 2});
  ASSERT_FALSE(no_epub);
  EXPECT_EQ(no_epub.error().code, 2);
  EXPECT_EQ(parse_book_listing({"SSH auth failed for 10.0.0.9 (password rejected) — check Settings → Kobo.", 255}).error(),
            (KoboFailed{"Failed to list books on Kobo: SSH auth failed for 10.0.0.9 (password rejected) — check Settings "
                        "→ Kobo.",
                        255}));
  // The runner's own words stay out of what the user reads.
  EXPECT_EQ(parse_book_listing({"\n(timed out)", 124}).error(),
            (KoboFailed{"Failed to list books on Kobo: the Kobo stopped answering — wake it (press the power button) and "
                        "try again.",
                        124}));
  // Here the runner's reason is kept, but in parentheses inside a sentence that tells the user
  // what to do.
  EXPECT_EQ(parse_book_listing({"ssh write failed", -1}).error(),
            (KoboFailed{"Failed to list books on Kobo: the connection to the Kobo broke (ssh write failed) — wake it and "
                        "try again.",
                        -1}));
}

// Whether the device's storage is there, told by /proc/mounts: an empty listing of a mounted
// /mnt/onboard means no book, of a bare folder that the storage is missing.
struct MountCase {
  // The mount table is written into the device tree, so the real command reads it at its usual
  // place.
  const char* name;
  const char* mounts;  // nullptr: no /proc/mounts
  bool mounted;
};

// Needs the device shell for every case; the parsing of failed links is tested apart from it, in
// the plain TEST below.
class OnboardMounted : public ::testing::TestWithParam<MountCase> {};

// Each case must give an answer and not an error, even with no mount table at all: that reads as
// "not mounted".
TEST_P(OnboardMounted, IsReadFromTheMountTable) {
  const MountCase& c = GetParam();
  LAB_OR_SKIP(device, testing::device_shell());
  if (c.mounts) {
    write_file(device / "/proc/mounts", c.mounts);
  } else {
    // std::filesystem::remove deletes a directory only when it is empty and throws otherwise, so
    // this relies on nothing having been put into /proc.
    fs::remove(device / "/proc");
  }
  const auto checked = device.run(std::string(kOnboardMountedCommand.text));
  const auto answer = onboard_mount_answer({checked.output, checked.status});
  ASSERT_TRUE(answer) << checked.output;
  EXPECT_EQ(*answer, c.mounted);
}

// Only the second field of a line, the mount point, counts, and it must be /mnt/onboard as a
// whole. "/mnt/onboard2", "/mnt/onboard/.kobo" and the same text in the first field, the device,
// all give false. A last line without its line feed must still be read.
INSTANTIATE_TEST_SUITE_P(
    Mounts, OnboardMounted,
    ::testing::Values(
        MountCase{"a_kobo", "rootfs / rootfs rw 0 0\n/dev/mmcblk0p3 /mnt/onboard vfat rw,noatime,utf8 0 0\n", true},
        MountCase{"last_line_without_line_feed", "/dev/root / ext4 rw 0 0\n/dev/mmcblk0p3 /mnt/onboard vfat rw 0 0", true},
        MountCase{"storage_not_mounted", "rootfs / rootfs rw 0 0\n/dev/mmcblk0p1 / ext4 rw 0 0\n", false},
        MountCase{"only_below_it", "/dev/sda1 /mnt/onboard/.kobo vfat rw 0 0\n", false},
        MountCase{"a_longer_name", "/dev/sda1 /mnt/onboard2 vfat rw 0 0\n", false},
        MountCase{"named_as_a_device", "/mnt/onboard /mnt/sd vfat rw 0 0\n", false},
        MountCase{"no_mount_table", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A broken link must not be taken for "not mounted", so it gives the same failure text as the
// listing does.
TEST(OnboardMounted, ALinkThatFailsIsAFailureSaidForTheUser) {
  EXPECT_EQ(onboard_mount_answer({"\n(timed out)", 124}).error(),
            (KoboFailed{"Failed to list books on Kobo: the Kobo stopped answering — wake it (press the power button) and "
                        "try again.",
                        124}));
  // Empty output is no answer even with status 0; the failure then carries the code 0, so a code
  // of 0 alone does not mean success.
  EXPECT_EQ(onboard_mount_answer({"", 0}).error().code, 0);
}

// Every test gets a fresh home folder, so no index exists until the test writes one.
class KoboIndex : public ::testing::Test {
 protected:
  // The path is looked up on each call, while home_ is in place, and so leads into the temporary
  // home.
  std::filesystem::path file() const { return kobo_data_file(kKoboIndexName); }
  testing::TempHome home_;
};

TEST_F(KoboIndex, SavedPathsEachEndInALineFeed) {
  save_kobo_index({"/mnt/onboard/a.epub", "/mnt/onboard/b.epub"});
  EXPECT_EQ(read_file(file()), "/mnt/onboard/a.epub\n/mnt/onboard/b.epub\n");
  EXPECT_EQ(load_kobo_index(), (Paths{"/mnt/onboard/a.epub", "/mnt/onboard/b.epub"}));
}

// All these states give nullopt rather than an empty list, so the caller has one case to handle.
// In Latin-1 the byte E9 is é; in UTF-8 it opens a three-byte sequence, which the following "."
// breaks.
TEST_F(KoboIndex, AbsentWhenMissingBlankOrNotUtf8) {
  EXPECT_EQ(load_kobo_index(), std::nullopt);
  write_file(file(), "\n  \r\n\t\n");
  EXPECT_EQ(load_kobo_index(), std::nullopt);
  write_file(file(), "/mnt/onboard/Caf\xE9.epub\n");  // Latin-1
  EXPECT_EQ(load_kobo_index(), std::nullopt);
  std::filesystem::remove(file());
  // A directory of that name exists but cannot be read as a file, and must not raise an error.
  std::filesystem::create_directory(file());
  EXPECT_EQ(load_kobo_index(), std::nullopt);
}

// The last path has no line feed after it and still counts.
TEST_F(KoboIndex, LinesAreTrimmedAndBlankOnesDropped) {
  write_file(file(), "  /mnt/onboard/a.epub\r\n\n/mnt/onboard/b.epub \t\n/mnt/onboard/c.epub");
  EXPECT_EQ(load_kobo_index(), (Paths{"/mnt/onboard/a.epub", "/mnt/onboard/b.epub", "/mnt/onboard/c.epub"}));
}

TEST_F(KoboIndex, APlantedLineThatIsNotABookPathIsIgnored) {
  using namespace std::string_literals;
  // The s suffix keeps the text whole beyond the embedded NUL. The literal is split after \xA8
  // because the "b" that follows would otherwise be read as another hex digit. Only whole "." and
  // ".." path parts are refused, so "ok 'quoted' $(x)..epub", with two dots inside a name, is the
  // one line to survive.
  write_file(file(), "/bin/sh\n"
                                 "/mnt/onboard\n"
                                 "/mnt/onboard/\n"
                                 "/mnt/onboardx/a.epub\n"
                                 "mnt/onboard/a.epub\n"
                                 "/mnt/onboard/../../etc/passwd\n"
                                 "/mnt/onboard/./a.epub\n"
                                 "/mnt/onboard/a\rb.epub\n"
                                 "/mnt/onboard/a\0b.epub\n"
                                 "/mnt/onboard/a\xE2\x80\xA8" "b.epub\n"
                                 "/mnt/onboard/ok 'quoted' $(x)..epub\n"s);
  EXPECT_EQ(load_kobo_index(), (Paths{"/mnt/onboard/ok 'quoted' $(x)..epub"}));
  // When no line survives, the result is nullopt, the same as for a missing file.
  write_file(file(), "/etc/shadow\n");
  EXPECT_EQ(load_kobo_index(), std::nullopt);
}

TEST_F(KoboIndex, ALinkOrAFifoInItsPlaceReadsAsNoIndex) {
  const auto elsewhere = home_.path() / "elsewhere.txt";
  // The target holds a valid path, so nullopt can only come from the file being a link.
  write_file(elsewhere, "/mnt/onboard/a.epub\n");
  std::filesystem::create_symlink(elsewhere, file());
  EXPECT_EQ(load_kobo_index(), std::nullopt);
  // Removes the link and not its target; mkfifo fails if the name is still taken.
  std::filesystem::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(load_kobo_index(), std::nullopt);  // and does not wait for a writer
}

// Text goes in as one word that the shell takes literally, a number as its digits, and a
// command built the same way as its own text.
TEST(ShellCommandWords, ReachTheShellAsTheyAre) {
  LAB_OR_SKIP(device, testing::device_shell());
  const std::string outside = "It's $(touch /tmp/ran) `touch /tmp/ran` \"q\" ; \\ \n * ~ ''";
  // printf repeats its format for each argument, so every "|" ends one word and a value split by
  // the shell would show as extra bars. The third value is itself a command and goes in unquoted,
  // which is why its $HOME is expanded, to "/".
  const auto out = device.run(shell_command("printf '%s|' {} {} {}", outside, 42, shell_command("\"$HOME\"")).text());
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(out.output, outside + "|42|/|");
  // Either touch inside the text would have created this file had the shell run it.
  EXPECT_FALSE(fs::exists(device / "/tmp/ran"));
}

// Within single quotes the shell treats every other character literally. A quote is written by
// closing the quoting, adding an escaped quote and opening it again: it's becomes it'\''s.
// shell_single_quote leaves the outer quotes to its caller, while shell_quoted_word adds them.
TEST(ShellQuote, OnlySingleQuotesChange) {
  EXPECT_EQ(shell_single_quote("it's"), "it'\\''s");
  EXPECT_EQ(shell_single_quote("$(x) `y` \"z\" ; \\ \n"), "$(x) `y` \"z\" ; \\ \n");
  EXPECT_EQ(shell_quoted_word("''"), "''\\'''\\'''");
}

// The launch on a device tree: the book's path reaches KOReader's launcher as one argument,
// whatever it holds, and nothing in it runs.
struct LaunchCase {
  const char* name;
  // An empty string, not nullptr, means that no launcher is installed; the test looks at the first
  // character.
  const char* launcher;  // where an executable launcher stands, if anywhere
  bool book_there;
  int status;
  const char* output;  // a line the launch prints, "%s" for the book's path
};

// Each case builds its own device tree with or without the book and a launcher.
class Launch : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(Launch, StartsTheBookOrSaysWhyNot) {
  const LaunchCase& c = GetParam();
  LAB_OR_SKIP(device, testing::device_shell());
  // Holds both kinds of command substitution and single quotes, so a slip in quoting either breaks
  // the path or leaves /tmp/ran behind.
  const std::string book = "/mnt/onboard/O'Hara/It's $(touch /tmp/ran) `touch /tmp/ran`.epub";
  if (c.book_there) {
    // The slashes inside the touch commands are part of the path too, so several nested folders
    // have to be made.
    fs::create_directories((device / book).parent_path());
    write_file(device / book, "x");
  }
  if (*c.launcher) {
    fs::create_directories((device / c.launcher).parent_path());
    // In KOReader's place stands a script that writes down its first argument. No line feed is
    // added, so the file can be compared with the path exactly.
    write_file(device / c.launcher, "#!/bin/sh\nprintf '%s' \"$1\" > /tmp/launched\n");
    // The launch picks a launcher that can be run, so the file needs its execute permission.
    fs::permissions(device / c.launcher, fs::perms::owner_all);
  }
  const auto launched = device.run(koreader_launch_command(book).text());
  EXPECT_EQ(launched.status, c.status) << launched.output;
  std::string line = c.output;
  // Only the first "%s" is replaced, and the line for a missing KOReader has none.
  if (const auto at = line.find("%s"); at != std::string::npos) line.replace(at, 2, book);
  EXPECT_NE(launched.output.find(line + "\n"), std::string::npos) << launched.output;
  // True only for the missing book: the case without KOReader also fails, but must not be taken
  // for it.
  EXPECT_EQ(launch_found_no_book(launched.status, launched.output), !c.book_there);
  if (c.status == 0) {
    EXPECT_EQ(read_file(device / "/tmp/launched"), book);  // the launcher ran before the launch's 1 s was up
  }
  EXPECT_FALSE(fs::exists(device / "/tmp/ran"));

  // The separate check for the book must agree with the launch, whether or not a launcher is
  // there.
  const auto checked = device.run(book_exists_command(book).text());
  EXPECT_EQ(checked.output, c.book_there ? "exists:" + book + "\n" : "missing\n");
}

// Both signs are needed together: status 1 with another line is not a missing book, and neither is
// a "not found" line with status 127.
TEST(LaunchOutcome, OnlyANotFoundLineWithItsStatusMeansNoBook) {
  EXPECT_TRUE(launch_found_no_book(1, "not found: /mnt/onboard/x.epub\n"));
  EXPECT_FALSE(launch_found_no_book(1, "launched: x"));
  EXPECT_FALSE(launch_found_no_book(127, "not found: x"));
}

// Each failing case lacks one thing only: the launcher is in place when the book is not, and the
// book is there when KOReader is not. That way each status has a single cause.
INSTANTIATE_TEST_SUITE_P(
    Cases, Launch,
    ::testing::Values(LaunchCase{"by_the_launcher", "/mnt/onboard/.adds/koreader/koreader.sh", true, 0, "launched: %s"},
                      LaunchCase{"by_the_fallback", "/mnt/onboard/koreader/koreader.sh", true, 0, "launched: %s"},
                      LaunchCase{"book_not_there", "/mnt/onboard/.adds/koreader/koreader.sh", false, kLaunchBookNotFound,
                                 "not found: %s"},
                      LaunchCase{"no_koreader", "", true, kLaunchNoKoreader,
                                 "KOReader is not installed on the Kobo: neither /mnt/onboard/.adds/koreader/koreader.sh "
                                 "nor /mnt/onboard/koreader/koreader.sh can be run."}),
    [](const auto& info) { return std::string(info.param.name); });

// The library side: the EPUB entry of a book and its size.
class LibraryLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::CalibreFixtureSpec spec;
    spec.books = 6;
    spec.epub = [](const testing::FixtureBook& b) -> std::optional<std::string> {
      // Book 2 exists without an EPUB, which gives the tests a known book whose size must be -1.
      if (b.id == 2) return std::nullopt;
      testing::EpubOptions options;
      options.title = b.title;
      return testing::epub_bytes(options);
    };
    fixture_ = testing::write_calibre_library(dir_.path(), spec);
  }
  std::int64_t size_of(std::int64_t id) { return epub_size_at(dir_.path(), id); }
  // Takes the folder as an argument so that a test can also ask about a library that does not
  // exist.
  static std::int64_t epub_size_at(const std::filesystem::path& folder, std::int64_t id) {
    return block_on(library_book_facts({LocalLibrary{folder.string()}, id})).epub_size;
  }
  testing::TempDir dir_;
  testing::CalibreFixture fixture_;
};

TEST_F(LibraryLookup, FindsTheEpubEntryAndItsSize) {
  const auto& book = fixture_.books[0];
  const auto bytes = read_file(dir_.path() / book.path / (book.file_name + ".epub"));
  // The size reported must equal the length of the file really written for the book.
  EXPECT_EQ(size_of(1), static_cast<std::int64_t>(bytes.size()));
  auto db = open_metadata_bytes(read_file(fixture_.db));
  ASSERT_TRUE(db);
  const auto epub = kobo_sync_find_epub(db->get(), 1, book.path);
  ASSERT_TRUE(epub);
  // The entry's path is relative to the library folder and joins the book's folder, the file name
  // from the data table and ".epub".
  EXPECT_EQ(epub->path, book.path + "/" + book.file_name + ".epub");
}

// Three different reasons give the same -1: book 2 has no EPUB, book 999 does not exist, and the
// folder holds no library.
TEST_F(LibraryLookup, NoEpubNoBookOrNoLibraryGiveMinusOne) {
  EXPECT_EQ(size_of(2), -1);
  EXPECT_EQ(size_of(999), -1);
  EXPECT_EQ(epub_size_at(dir_.path() / "none", 1), -1);
}

// The KEPUB row must be passed over although its name contains "epub". The path ends in a small
// ".epub" even though the format is stored as "ePub".
TEST_F(LibraryLookup, FormatRulesOfTheDataTable) {
  // Only a four-letter "epub" in any case counts; a size that is not an integer reads as 0.
  testing::calibre_sql(fixture_.db,
                       "DELETE FROM data WHERE book = 3;"
                       "INSERT INTO data(book, format, uncompressed_size, name) VALUES(3, 'KEPUB', 10, 'k');"
                       "INSERT INTO data(book, format, uncompressed_size, name) VALUES(3, 'ePub', 'big', 'Name');");
  // The database is read only after the SQL has changed it, since the connection works on the
  // bytes given to it.
  auto db = open_metadata_bytes(read_file(fixture_.db));
  ASSERT_TRUE(db);
  const auto epub = kobo_sync_find_epub(db->get(), 3, "A/B (3)");
  ASSERT_TRUE(epub);
  EXPECT_EQ(epub->path, "A/B (3)/Name.epub");
  EXPECT_EQ(epub->size, 0);
  // 0 differs from -1: the entry was found but its size is not usable.
  EXPECT_EQ(size_of(3), 0);
}

}  // namespace
}  // namespace shelvix
