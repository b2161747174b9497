// The C interface over the lab's SMB servers, through the shared library itself (so the core
// finds its SMB helper beside it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "shelvix_ffi.h"
#include "smb_lab.h"
#include "test_images.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

using testing::ImageFormat;
using testing::PrivateSmbServer;
using testing::image_header;
using testing::make_test_image;

class SmbEntry : public testing::SmbLabTest {
 protected:
  // A book folder of this test's own on the share, and its smb:// path.
  std::string add_book_with_cover(const std::string& cover_bytes) {
    const std::string folder = "Calibre Library/Lab Author/Cover Book " + std::to_string(::getpid()) + "-" +
                               std::to_string(++books_) + " (7)";
    const fs::path local = fs::path(share_dir) / folder;
    testing::write_file(local / "cover.jpg", cover_bytes);
    fs::permissions(local, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(local / "cover.jpg", fs::perms::others_read, fs::perm_options::add);
    created_.push_back(local);
    return folder;
  }
  void TearDown() override {
    for (const auto& p : created_) fs::remove_all(p);
  }

  std::string config(const std::string& at = "", const char* fresh = "0") const {
    return print_json(Json{{"source", "smb"}, {"host", at.empty() ? host : at}, {"share", share},
                           {"remote_dir", "Calibre Library"}, {"user", user}, {"pass", pass}, {"domain", ""},
                           {"fresh", fresh}});
  }
  std::string cover(const std::string& config_text, const std::string& book_path) {
    ByteBuf buf = ffi_cover(config_text.c_str(), book_path.c_str(), 187, 240);
    std::string bytes(reinterpret_cast<const char*>(buf.data), buf.len);
    ffi_free_bytes(buf);
    return bytes;
  }

  testing::TempHome home_;
  std::vector<fs::path> created_;
  int books_ = 0;
};

TEST_F(SmbEntry, ACoverComesOverSmbAsAThumbnailAndStaysCachedWithTheServerDown) {
  PrivateSmbServer server("127.0.0.31");
  const std::string folder = add_book_with_cover(make_test_image({ImageFormat::Jpeg, 600, 900}));
  const std::string book = "smb://127.0.0.31/" + share + "/" + folder;
  const auto bytes = cover(config(server.address()), book);
  const auto h = image_header(bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 160);
  EXPECT_EQ(h->height, 240);

  server.down();
  EXPECT_EQ(cover(config(server.address()), book), bytes) << "from the core's cover cache";
  const std::string uncached = add_book_with_cover(make_test_image({ImageFormat::Jpeg, 600, 900}));
  EXPECT_EQ(cover(config(server.address()), "smb://127.0.0.31/" + share + "/" + uncached), "");
}

TEST_F(SmbEntry, ABookFolderWithoutCoverOrOnAnotherShareHasNone) {
  const std::string folder = add_book_with_cover(make_test_image({ImageFormat::Png, 100, 150}));
  EXPECT_FALSE(cover(config(), "smb://" + host + "/" + share + "/" + folder + "/book.epub").empty())
      << "a book file names its folder";
  EXPECT_EQ(cover(config(), "smb://" + host + "/" + share + "/Calibre Library/nobody"), "");
  EXPECT_EQ(cover(config(), "smb://" + host + "/other/" + folder), "");
}

}  // namespace
}  // namespace shelvix
