/*
 * Tests how a book's cover is found: in the cover cache, as cover.jpg in the book's folder, or
 * inside an EPUB beside it. The first tests check path texts alone, the LocalRoad fixture calls
 * read_cover_file on a real folder tree, and the last group runs the whole search through
 * cover_fetch_with_timeout. That search asks the cache first and stores what it finds, so an
 * earlier fetch decides what a later one returns. Tests that touch the cache therefore start with
 * a TempHome, which gives them a cache folder of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/runtime.h"
#include "base/sha256.h"
#include "covers/covers.h"
#include "db/data_dir.h"
#include "bounded.h"
#include "epub_builder.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace shelvix {
namespace {

using testing::EpubOptions;
using testing::read_file;
using testing::TempDir;
using testing::TempHome;
using testing::write_epub;
using testing::write_file;

// ---- the SMB road's texts ----

TEST(CoverJpgPath, IsTheBookFolderFollowedByCoverJpg) {
  // A last segment with a known book extension in any letter case is dropped, and any other path
  // is taken as the folder itself. So "x.epub" without a slash keeps its name, and "B.epubs"
  // counts as a folder because the extension has to match whole.
  EXPECT_EQ(cover_jpg_path("smb://nas/books/A/B"), "smb://nas/books/A/B/cover.jpg");
  EXPECT_EQ(cover_jpg_path("smb://nas/books/A/B/Title - A.EPUB"), "smb://nas/books/A/B/cover.jpg");
  EXPECT_EQ(cover_jpg_path("/lib/A/B/x.pdf"), "/lib/A/B/cover.jpg");
  EXPECT_EQ(cover_jpg_path("/lib/A/B/x.Kepub"), "/lib/A/B/cover.jpg");
  EXPECT_EQ(cover_jpg_path("x.epub"), "x.epub/cover.jpg");
  EXPECT_EQ(cover_jpg_path("/lib/A/B.epubs"), "/lib/A/B.epubs/cover.jpg");
  EXPECT_EQ(cover_jpg_path("C:\\lib\\A\\x.epub"), "C:\\lib\\A\\x.epub/cover.jpg") << "only / separates";
}

// One book path and the path inside the share it leads to; an empty optional means the book must
// not be read from the configured share.
struct SmbPathCase {
  const char* name;
  std::string book_path;
  std::optional<std::string> path;
};

class SmbCoverPath : public ::testing::TestWithParam<SmbPathCase> {};

TEST_P(SmbCoverPath, ReadsOnlyFromTheConfiguredShare) {
  // The folder is given as "/calibre/" with slashes at both ends, yet the expected paths start
  // with "calibre/", since a path within a share has no leading slash.
  const SmbSource source = build_smb_source("nas", "books", "/calibre/", "me", "pw", "");
  EXPECT_EQ(smb_cover_path(source, GetParam().book_path), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SmbCoverPath,
    ::testing::Values(SmbPathCase{"book_folder", "smb://nas/books/calibre/A/B", "calibre/A/B/cover.jpg"},
                      SmbPathCase{"epub_inside_the_folder", "smb://nas/books/calibre/A/B/b.epub", "calibre/A/B/cover.jpg"},
                      SmbPathCase{"host_in_other_letters", "smb://NAS/books/calibre/A/B", std::nullopt},
                      SmbPathCase{"other_share", "smb://nas/private/A/B", std::nullopt},
                      SmbPathCase{"other_host", "smb://evil/books/A/B", std::nullopt},
                      SmbPathCase{"not_smb", "/home/me/A/B", std::nullopt},
                      SmbPathCase{"share_root", "smb://nas/books", "cover.jpg"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the local road ----

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "a cover.jpg";
// Differs from kJpeg so that a test can tell from the bytes which source answered, the folder's
// cover.jpg or the EPUB.
const std::string kFromEpub = std::string("\x89PNG\r\n\x1A\n", 8) + "a cover inside an EPUB";

void epub_with_cover(const fs::path& path, const std::string& cover) {
  EpubOptions o;
  o.cover = cover;
  write_epub(path, o);
}

// Keeps the library in a subfolder of the temporary folder, which leaves room beside it for files
// that lie outside the library but are still removed with the test.
class LocalRoad : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(lib()); }
  fs::path lib() const { return dir_ / "Library"; }
  // Creates the folder as a side effect, so a test that needs a missing folder has to build the
  // path from lib() instead.
  fs::path book(const std::string& folder) const {
    fs::create_directories(lib() / folder);
    return lib() / folder;
  }
  // Goes straight to the file reader and bypasses the cache, so a test may change the files and
  // read again.
  std::optional<std::string> read(const fs::path& book_path) const { return read_cover_file(lib().string(), book_path.string()); }

  TempDir dir_;
};

TEST_F(LocalRoad, ReadsTheFolderCoverJpgFirst) {
  const auto b = book("Author/Title (1)");
  write_file(b / "cover.jpg", kJpeg);
  epub_with_cover(b / "Title.epub", kFromEpub);
  EXPECT_EQ(read(b), kJpeg);
  EXPECT_EQ(read(b / "Title.epub"), kJpeg) << "a book file's folder";
}

TEST_F(LocalRoad, FallsBackToTheCoverInsideAnEpubOfAnyLetterCase) {
  const auto b = book("Author/Title (2)");
  write_file(b / "notes.txt", "not a book");
  epub_with_cover(b / "Book.EPUB", kFromEpub);
  EXPECT_EQ(read(b), kFromEpub);
  // The folder now has both files, and the empty cover.jpg must not end the search before the EPUB
  // is tried.
  write_file(b / "cover.jpg", "");
  EXPECT_EQ(read(b), kFromEpub) << "an empty cover.jpg does not count";
  EXPECT_EQ(read(b / "Book.EPUB"), kFromEpub);
}

TEST_F(LocalRoad, TriesEveryEpubOfTheFolder) {
  const auto b = book("Author/Title (3)");
  EpubOptions none;
  none.cover = kFromEpub;
  // This EPUB is a valid archive that names no cover, and b.epub cannot be opened at all. Only
  // c.epub can answer, so a search that gave up at the first failure could miss it, depending on
  // the order in which the folder is listed.
  none.cover_form = testing::CoverForm::None;
  write_epub(b / "a.epub", none);
  write_file(b / "b.epub", "not a zip");
  epub_with_cover(b / "c.epub", kFromEpub);
  EXPECT_EQ(read(b), kFromEpub);
}

TEST_F(LocalRoad, HasNothingForAFolderWithoutCover) {
  const auto b = book("Author/Title (4)");
  write_file(b / "book.pdf", "%PDF");
  write_file(b / ".epub", "hidden, no extension");
  EXPECT_EQ(read(b), std::nullopt);
  EXPECT_EQ(read(b / "book.pdf"), std::nullopt);
  // A folder that does not exist gives an empty result like a folder without a cover, not an
  // exception.
  EXPECT_EQ(read(lib() / "Author/Missing"), std::nullopt);
}

TEST_F(LocalRoad, TakesAnyCharactersInNames) {
  // Quotes, a dollar sign, backquotes and multi-byte UTF-8 letters would break a reader that
  // passed the path through a shell or took it for plain ASCII.
  const auto b = book("O'Brien, \"Q\" & $(x)/\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 `1` (5)");
  epub_with_cover(b / "K\xC5\xAF\xC5\x88 'a' \"b\".epub", kFromEpub);
  EXPECT_EQ(read(b), kFromEpub);
  write_file(b / "cover.jpg", kJpeg);
  EXPECT_EQ(read(b), kJpeg);
}

TEST_F(LocalRoad, SkipsWhatIsNotAPlainFileOfSaneSize) {
  const auto b = book("Author/Odd (6)");
  ASSERT_EQ(::mkfifo((b / "cover.jpg").c_str(), 0600), 0);  // reading it would block for ever
  epub_with_cover(b / "x.epub", kFromEpub);
  EXPECT_EQ(read(b), kFromEpub);

  const auto c = book("Author/Odd (7)");
  // A folder that bears the name cover.jpg must be passed over like the FIFO above; here there is
  // no EPUB to fall back on.
  fs::create_directory(c / "cover.jpg");
  EXPECT_EQ(read(c), std::nullopt);

  const auto d = book("Author/Odd (8)");
  write_file(d / "cover.jpg", "");
  // Growing the file with resize_file fills it with zero bytes, so no buffer of that size has to
  // be built and written. One byte over the limit is refused, and the limit itself, set just
  // below, is still accepted.
  fs::resize_file(d / "cover.jpg", kMaxCoverFileBytes + 1);
  EXPECT_EQ(read(d), std::nullopt);
  fs::resize_file(d / "cover.jpg", kMaxCoverFileBytes);
  EXPECT_EQ(read(d).value_or("").size(), kMaxCoverFileBytes);
}

TEST_F(LocalRoad, ReadsNothingOutsideTheLibraryFolder) {
  const fs::path outside = dir_ / "Outside";
  fs::create_directories(outside / "Book");
  write_file(outside / "Book/cover.jpg", kJpeg);
  epub_with_cover(outside / "Book/book.epub", kFromEpub);
  // "Library2" begins with the text "Library", so a plain prefix comparison of the two paths would
  // let it through. The comparison has to respect whole path segments.
  fs::create_directories(dir_ / "Library2/Book");
  write_file(dir_ / "Library2/Book/cover.jpg", kJpeg);

  EXPECT_EQ(read(outside / "Book"), std::nullopt);
  EXPECT_EQ(read(outside / "Book/book.epub"), std::nullopt);
  // Textually this path starts with the library folder, but its ".." leads out again, so it has to
  // be resolved before it is compared.
  EXPECT_EQ(read(lib() / ".." / "Outside" / "Book"), std::nullopt);
  EXPECT_EQ(read(dir_ / "Library2/Book"), std::nullopt) << "a folder whose name starts like the library's";

  const auto b = book("Author/Linked (1)");
  // The book folder is inside the library this time and only the files in it lead out. Checking
  // the folder alone would not catch these links; the last case links the whole folder instead.
  fs::create_symlink(outside / "Book/cover.jpg", b / "cover.jpg");
  fs::create_symlink(outside / "Book/book.epub", b / "book.epub");
  EXPECT_EQ(read(b), std::nullopt);
  fs::create_directory_symlink(outside / "Book", lib() / "Author/Linked (2)");
  EXPECT_EQ(read(lib() / "Author/Linked (2)"), std::nullopt);
}

TEST_F(LocalRoad, FollowsLinksThatStayInsideTheLibrary) {
  const auto real = book("Author/Real (1)");
  write_file(real / "cover.jpg", kJpeg);
  epub_with_cover(real / "book.epub", kFromEpub);
  const auto b = book("Author/Linked (3)");
  // A relative link is resolved from the folder that holds it, so this one leads from "Linked (3)"
  // to "Author/Real (1)/book.epub", which is still inside the library.
  fs::create_symlink("../Real (1)/book.epub", b / "linked.epub");
  EXPECT_EQ(read(b), kFromEpub);
  fs::create_directory_symlink(real, lib() / "Author/Linked (4)");
  EXPECT_EQ(read(lib() / "Author/Linked (4)"), kJpeg);
  // A ".." is no reason for refusal in itself; what counts is where the path ends.
  EXPECT_EQ(read(lib() / "Author/Linked (3)/../Real (1)"), kJpeg);
  // The library folder itself may be reached through a link, and given with a trailing "/".
  fs::create_directory_symlink(lib(), dir_ / "ViaLink");
  EXPECT_EQ(read_cover_file((dir_ / "ViaLink/").string(), (dir_ / "ViaLink/Author/Real (1)").string()), kJpeg);
  // The library is given through the link and the book by its real path. They share no textual
  // prefix, so both sides must be resolved before they can be compared.
  EXPECT_EQ(read_cover_file((dir_ / "ViaLink").string(), real.string()), kJpeg);
}

// ---- the cover cache, and the whole search ----

std::optional<std::string> fetch(const LibraryLocation& location, const std::string& book_path) {
  return cover_fetch_with_timeout(location, book_path);
}

TEST(CoverCache, KeepsTheCoverAsFoundUnderTheHashOfThePath) {
  TempHome home;
  const std::string key = "/lib/Author/Title (1)";
  EXPECT_EQ(load_cached_cover(key), std::nullopt);
  store_cached_cover(key, kJpeg);
  // The file name is the SHA-256 of the key in hex, which turns a path with slashes and any length
  // into one flat name of fixed length.
  const fs::path file = covers_dir() / (sha256_hex(key) + ".jpg");
  EXPECT_EQ(read_file(file), kJpeg);
  EXPECT_EQ(load_cached_cover(key), kJpeg);
  store_cached_cover(key, "other bytes");
  EXPECT_EQ(load_cached_cover(key), kJpeg) << "never rewritten";
  // Storing empty bytes must leave no file behind; the count of 1 below is the first cover alone.
  store_cached_cover("/lib/other", "");
  EXPECT_EQ(std::distance(fs::directory_iterator(covers_dir()), fs::directory_iterator()), 1) << "no temporary left";
  // An empty file put there by other means is read as a miss, so it cannot hide a cover that the
  // search could still find.
  write_file(covers_dir() / (sha256_hex("/lib/empty") + ".jpg"), "");
  EXPECT_EQ(load_cached_cover("/lib/empty"), std::nullopt);
}

// Calibre moves a book's cover hash on at each edit of the book: the cache kept a file for each
// hash and never let one go.
TEST(CoverCache, ACoverUnderANewHashTakesTheOldOnesPlace) {
  TempHome home;
  const std::string book = "/lib/Author/Title (1)";
  store_cached_cover(book, kJpeg, "0123456789abcdef");
  EXPECT_EQ(load_cached_cover(book, "0123456789abcdef"), kJpeg);
  // A lookup misses when its hash differs from the stored one, and also when it gives no hash
  // although one is stored.
  EXPECT_EQ(load_cached_cover(book, "fedcba9876543210"), std::nullopt);
  EXPECT_EQ(load_cached_cover(book), std::nullopt);
  // Ends on the hash it began with, with another in between. The cover must follow each change,
  // including a return to an earlier hash. Storing again under the current hash changes nothing,
  // as the check after the loop shows.
  for (const char* hash : {"fedcba9876543210", "00000000000000ff", "fedcba9876543210"}) {
    store_cached_cover(book, std::string("cover under ") + hash, hash);
  }
  EXPECT_EQ(load_cached_cover(book, "fedcba9876543210"), "cover under fedcba9876543210");
  EXPECT_EQ(load_cached_cover(book, "0123456789abcdef"), std::nullopt);
  store_cached_cover(book, "other bytes", "fedcba9876543210");
  EXPECT_EQ(load_cached_cover(book, "fedcba9876543210"), "cover under fedcba9876543210") << "never rewritten";
  EXPECT_EQ(std::distance(fs::directory_iterator(covers_dir()), fs::directory_iterator()), 2)
      << "one cover and its hash, however often it changed";
  // Storing without a hash replaces the cover that had one and removes the hash file as well, so
  // the count falls from 2 to 1.
  store_cached_cover(book, kJpeg);
  EXPECT_EQ(load_cached_cover(book), kJpeg);
  EXPECT_EQ(std::distance(fs::directory_iterator(covers_dir()), fs::directory_iterator()), 1);
}

// A FIFO there held one of the runtime's threads in open() for good; a link to /dev/zero was
// read without end.
TEST(CoverCache, APlantedFifoDeviceOrLinkCountsAsNoCover) {
  TempHome home;
  TempDir dir;
  write_file(dir / "elsewhere.jpg", kJpeg);
  // covers_dir() creates the folder when it is called, so the FIFO and the links can be placed at
  // once.
  const auto plant = [](const std::string& key) { return covers_dir() / (sha256_hex(key) + ".jpg"); };
  ASSERT_EQ(::mkfifo(plant("/lib/fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", plant("/lib/zero"));
  // The target is a good cover, so what is refused here is the link itself and not the content
  // behind it.
  fs::create_symlink(dir / "elsewhere.jpg", plant("/lib/link"));
  for (const char* key : {"/lib/fifo", "/lib/zero", "/lib/link"}) {
    // The outer optional is empty when the time ran out, the inner one when there is no cover. The
    // test needs the first to be set and the second to be empty.
    auto got = testing::finishes_within(5000ms, [key] { return load_cached_cover(key); });
    ASSERT_TRUE(got) << key << " hung";
    EXPECT_EQ(*got, std::nullopt) << key;
  }
  // Through the whole search as well, with the library's own cover.jpg not reached.
  auto searched = testing::finishes_within(5000ms, [] { return fetch(LocalLibrary{"/nowhere"}, "/lib/fifo"); });
  ASSERT_TRUE(searched);
  EXPECT_EQ(*searched, std::nullopt);
}

TEST(FetchCoverBytes, AnswersFromTheCacheOnceFoundEvenWithTheFolderGone) {
  TempHome home;
  TempDir dir;
  const fs::path book = dir / "Library/Author/Title (1)";
  write_file(book / "cover.jpg", kJpeg);
  const LibraryLocation local = LocalLibrary{(dir / "Library").string()};
  EXPECT_EQ(fetch(local, book.string()), kJpeg);
  // The folder's cover has changed, yet the cached copy still answers, because a hit ends the
  // search before the library is looked at.
  write_file(book / "cover.jpg", "a new cover");
  EXPECT_EQ(fetch(local, book.string()), kJpeg);
  fs::remove_all(dir / "Library");
  EXPECT_EQ(fetch(local, book.string()), kJpeg);
  EXPECT_EQ(fetch(LibraryLocation{LocalLibrary{"/elsewhere"}}, book.string()), kJpeg) << "the cache comes first";
}

TEST(FetchCoverBytes, AnEmptyBookPathTouchesNothing) {
  TempHome home;
  EXPECT_EQ(fetch(LocalLibrary{home.path().string()}, ""), std::nullopt);
  // Asking for the cache folder would already create it under .local, so an empty path has to be
  // turned away before that.
  EXPECT_FALSE(fs::exists(home.path() / ".local"));
}

TEST(FetchCoverBytes, NothingFoundIsNotCached) {
  TempHome home;
  TempDir dir;
  fs::create_directories(dir / "Library/A/B");
  EXPECT_EQ(fetch(LocalLibrary{(dir / "Library").string()}, (dir / "Library/A/B").string()), std::nullopt);
  // fs::is_empty throws for a missing folder; calling covers_dir() makes sure that it exists.
  EXPECT_TRUE(fs::is_empty(covers_dir()));
}

TEST(FetchCoverBytes, AnSmbBookOnAnotherShareIsNeverFetchedButACachedOneIsAnswered) {
  TempHome home;
  const LibraryLocation smb = build_smb_source("nas", "books", "", "me", "pw", "");
  EXPECT_EQ(fetch(smb, "smb://NAS/books/A/B"), std::nullopt);
  EXPECT_EQ(fetch(smb, "/local/A/B"), std::nullopt);
  // The refusals above concern fetching from the share. A cover already in the cache is answered
  // without any connection.
  store_cached_cover("smb://nas/books/A/B", kJpeg);
  EXPECT_EQ(fetch(smb, "smb://nas/books/A/B"), kJpeg);
}

TEST(FetchCoverBytes, AnSmbBookFolderHasNoEpubFallback) {
  TempHome home;
  // The book path is a local folder holding an EPUB, but the library is on a share.
  TempDir dir;
  // This EPUB would yield a cover if the local fallback ran, so an empty result shows that the
  // kind of library decides and not the form of the book path.
  epub_with_cover(dir / "A/B/book.epub", kFromEpub);
  const LibraryLocation smb = build_smb_source("", "", "", "", "", "");
  EXPECT_EQ(fetch(smb, (dir / "A/B").string()), std::nullopt);
  EXPECT_EQ(cover_fetch_with_timeout(smb, "smb://nas/books/A/B"), std::nullopt);
}

}  // namespace
}  // namespace shelvix
