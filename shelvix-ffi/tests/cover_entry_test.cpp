/*
 * Exercises ffi_cover from the caller's side, against a small library written to a temporary
 * folder before each test. Requests go through one helper that checks the buffer, copies its bytes
 * and frees it, so the tests compare plain strings, and the empty string means no cover. The tests
 * then change the library or the cache folder between calls, which shows whether an answer came
 * from the book's folder or from the kept copy.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/sha256.h"
#include "db/data_dir.h"
#include "epub_builder.h"
#include "shelvix_ffi.h"
#include "temp_dir.h"
#include "test_images.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

using testing::image_header;
using testing::ImageFormat;
using testing::make_test_image;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

// The reply's bytes, given back to the core at once, as the front end does.
std::string cover(const char* config, const char* book_path, std::uint32_t w = 187, std::uint32_t h = 240,
                  const char* cover_hash = nullptr) {
  ByteBuf buf = ffi_cover(config, book_path, cover_hash, w, h);
  // A null pointer and a zero length must come together, so a caller may test either one; this is
  // checked on every request.
  EXPECT_EQ(buf.data == nullptr, buf.len == 0);
  std::string bytes(reinterpret_cast<const char*>(buf.data), buf.len);
  ffi_free_bytes(buf);
  return bytes;
}

// A small generated library: books with cover.jpg files, EPUB-only covers and none.
class CoverEntry : public ::testing::Test {
 protected:
  // The folder names and picture sizes set here are what the tests build their paths and expected
  // sizes from. Several files named cover.jpg hold PNG, WebP or plain text on purpose: the content
  // has to decide how a cover is treated, not its extension.
  void SetUp() override {
    write_file(book("Author One/Book A (1)") + "/cover.jpg", make_test_image({ImageFormat::Jpeg, 600, 900}));
    testing::EpubOptions epub;
    epub.cover = png_in_epub_;
    write_epub(book("Author Two/Book \"B\" (2)") + "/Book B - Author Two.epub", epub);
    fs::create_directories(book("Author Three/Book C (3)"));
    write_file(book("Author Four/Small (4)") + "/cover.jpg", small_png_);
    write_file(book("Author Five/Webp (5)") + "/cover.jpg", make_test_image({ImageFormat::Webp, 600, 800}));
    write_file(book("Author Six/Text (6)") + "/cover.jpg", "this is no picture");
    config_ = print_json(Json{{"source", "local"}, {"local_dir", (lib_ / "Calibre Library").string()}});
  }

  std::string book(const std::string& folder) const { return (lib_ / "Calibre Library" / folder).string(); }

  TempHome home_;
  TempDir lib_;
  std::string config_;
  const std::string png_in_epub_ = make_test_image({ImageFormat::Png, 500, 800});
  const std::string small_png_ = make_test_image({ImageFormat::Png, 100, 150});
};

TEST_F(CoverEntry, GivesThumbnailsOfCoverFilesAndEpubCovers) {
  struct Want {
    std::string folder;
    int w, h;
  };
  // Each picture is scaled by the tighter side of the 187 by 240 box, keeping its shape. For 600
  // by 900 the ratios are 0.31 and 0.27, so the height decides and gives 160 by 240; 500 by 800
  // gives 150 by 240, and 600 by 800 gives 180 by 240.
  for (const auto& want : {Want{"Author One/Book A (1)", 160, 240}, Want{"Author Two/Book \"B\" (2)", 150, 240},
                           Want{"Author Five/Webp (5)", 180, 240}}) {
    const auto bytes = cover(config_.c_str(), book(want.folder).c_str());
    const auto h = image_header(bytes);
    ASSERT_TRUE(h) << want.folder;
    // The loader that recognises the result shows that PNG and WebP sources are turned into JPEG
    // too.
    EXPECT_EQ(h->loader, "VipsForeignLoadJpegBuffer") << want.folder;
    EXPECT_EQ(h->width, want.w) << want.folder;
    EXPECT_EQ(h->height, want.h) << want.folder;
  }
  EXPECT_EQ(cover(config_.c_str(), book("Author Four/Small (4)").c_str()), small_png_) << "fits: as found";
  EXPECT_EQ(cover(config_.c_str(), book("Author Three/Book C (3)").c_str()), "");
  EXPECT_EQ(cover(config_.c_str(), book("Author Six/Text (6)").c_str()), "");
}

// The core keeps a cover under the book's folder and the record's cover hash: a cover replaced
// in the library shows under its new hash, while the old hash still gets what was found then.
TEST_F(CoverEntry, ACoverWithANewHashIsReadAgain) {
  const std::string folder = book("Author One/Book A (1)");
  // The orientation tells the pictures apart: the first is tall, its replacement wide. As the file
  // is overwritten before the old hash is asked for again, a tall answer can only be the kept one.
  const auto first = image_header(cover(config_.c_str(), folder.c_str(), 187, 240, "0123456789abcdef"));
  ASSERT_TRUE(first);
  EXPECT_LT(first->width, first->height);
  write_file(folder + "/cover.jpg", make_test_image({ImageFormat::Jpeg, 900, 600}));
  const auto kept = image_header(cover(config_.c_str(), folder.c_str(), 187, 240, "0123456789abcdef"));
  ASSERT_TRUE(kept);
  EXPECT_LT(kept->width, kept->height) << "the old hash: the picture found then";
  const auto replaced = image_header(cover(config_.c_str(), folder.c_str(), 187, 240, "fedcba9876543210"));
  ASSERT_TRUE(replaced);
  EXPECT_GT(replaced->width, replaced->height) << "the new, wide picture";
}

// One zero side is enough to switch the fitting off. Nothing is decoded then, so even the text
// file comes back byte for byte, although the same file gives nothing when a box is set.
TEST_F(CoverEntry, AZeroSideGivesTheCoverAsFound) {
  EXPECT_EQ(cover(config_.c_str(), book("Author Two/Book \"B\" (2)").c_str(), 0, 240), png_in_epub_);
  EXPECT_EQ(cover(config_.c_str(), book("Author Two/Book \"B\" (2)").c_str(), 187, 0), png_in_epub_);
  EXPECT_EQ(cover(config_.c_str(), book("Author Six/Text (6)").c_str(), 0, 0), "this is no picture");
}

TEST_F(CoverEntry, ACachedCoverOutlivesItsFolder) {
  const std::string path = book("Author One/Book A (1)");
  const auto first = cover(config_.c_str(), path.c_str());
  ASSERT_FALSE(first.empty());
  // With the library gone, the second request has no file to read, so equal bytes must come from
  // the cache.
  fs::remove_all(lib_ / "Calibre Library");
  EXPECT_EQ(cover(config_.c_str(), path.c_str()), first);
}

// A cover.jpg read while it was being written, or a picture that is no picture: nothing to show,
// and nothing kept, so the cover shows once the file is whole.
TEST_F(CoverEntry, ACoverThatDoesNotDecodeIsNotCached) {
  const std::string jpeg = make_test_image({ImageFormat::Jpeg, 600, 900});
  for (const std::string& bad : {jpeg.substr(0, jpeg.size() / 2), std::string("this is no picture")}) {
    const std::string folder = book("Author One/Book A (1)");
    write_file(folder + "/cover.jpg", bad);
    EXPECT_EQ(cover(config_.c_str(), folder.c_str()), "");
    // For a request without a cover hash, the cached file is named after the SHA-256 of the book
    // path.
    EXPECT_FALSE(fs::exists(covers_dir() / (sha256_hex(folder) + ".jpg")));
    write_file(folder + "/cover.jpg", jpeg);
    const auto whole = image_header(cover(config_.c_str(), folder.c_str()));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->height, 240);
    // Without this, the good cover kept in the first round would answer for the second bad file,
    // and that round would test nothing.
    fs::remove_all(covers_dir());
  }
}

// Garbage in the core's cover cache (a file cut short, another program's bytes) is dropped,
// and the cover is found again in the library and kept in its place.
TEST_F(CoverEntry, ACachedCoverThatDoesNotDecodeIsFoundAgain) {
  const std::string folder = book("Author One/Book A (1)");
  ASSERT_FALSE(cover(config_.c_str(), folder.c_str()).empty());
  const fs::path cached = covers_dir() / (sha256_hex(folder) + ".jpg");
  const std::string found = testing::read_file(cached);
  // Half a file still begins like a real picture, so a check of its first bytes alone would not
  // notice the damage.
  write_file(cached, found.substr(0, found.size() / 2));
  const auto again = image_header(cover(config_.c_str(), folder.c_str()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->height, 240);
  // Equal bytes show that the cut file was replaced, and that fitting the same source again gives
  // the same thumbnail.
  EXPECT_EQ(testing::read_file(cached), found);
}

// A cover reply has no room for an error text, so a null argument, broken JSON and an incomplete
// configuration all look alike to the caller.
TEST_F(CoverEntry, BadArgumentsGiveTheEmptyBuffer) {
  const std::string path = book("Author One/Book A (1)");
  EXPECT_EQ(cover(nullptr, path.c_str()), "");
  EXPECT_EQ(cover(config_.c_str(), nullptr), "");
  EXPECT_EQ(cover("{", path.c_str()), "");
  EXPECT_EQ(cover(R"({"source":"local"})", path.c_str()), "");
  EXPECT_EQ(cover(config_.c_str(), ""), "");
  EXPECT_EQ(cover("[]", path.c_str()), "") << "an SMB library with nothing set";
}

TEST_F(CoverEntry, ABookOutsideTheLibraryFolderIsRefused) {
  const auto other = print_json(Json{{"source", "local"}, {"local_dir", book("Author Four")}});
  EXPECT_EQ(cover(other.c_str(), book("Author One/Book A (1)").c_str()), "");
  // This path starts with the library folder but leaves it through "..", so comparing prefixes of
  // the raw text would let it in. The last request shows that a book inside the same library is
  // still served.
  EXPECT_EQ(cover(other.c_str(), (book("Author Four") + "/../Author One/Book A (1)").c_str()), "");
  EXPECT_FALSE(cover(other.c_str(), book("Author Four/Small (4)").c_str()).empty());
}

TEST_F(CoverEntry, AnSmbBookThatCannotBeReadGivesTheEmptyBuffer) {
  const auto smb = print_json(Json{{"source", "smb"}, {"host", "nas"}, {"share", "books"}, {"user", "me"}, {"pass", "pw"}});
  EXPECT_EQ(cover(smb.c_str(), "smb://nas/books/A/B"), "");
  // The host here differs from the configured one, while the path above matches both host and
  // share.
  EXPECT_EQ(cover(smb.c_str(), "smb://other/books/A/B"), "");
}

TEST_F(CoverEntry, ServesSixCallersAtOnce) {
  const std::string a = book("Author One/Book A (1)"), b = book("Author Two/Book \"B\" (2)");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Neighbouring threads start on different books and swap on each turn, so both covers are
      // requested side by side while the cache is still filling. Six threads with four requests
      // each make the 24 expected below.
      for (int i = 0; i < 4; ++i) good += !cover(config_.c_str(), ((t + i) % 2 ? a : b).c_str()).empty();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 24);
}

}  // namespace
}  // namespace shelvix
