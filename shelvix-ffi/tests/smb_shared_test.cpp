// Through the shared library itself: the core finds its SMB helper beside it and serves a
// library on the lab's share, with its covers.
#include <gtest/gtest.h>

#include "base/json.h"
#include "shelvix_ffi.h"
#include "smb_lab.h"
#include "test_images.h"

namespace shelvix {
namespace {

using SharedLibrary = testing::SmbLabTest;

TEST_F(SharedLibrary, ServesABookListAndItsCoversOverSmb) {
  testing::TempHome home;
  const std::string config = print_json(Json{{"source", "smb"}, {"host", host}, {"share", share},
                                             {"remote_dir", "Calibre Library"}, {"user", user}, {"pass", pass}});
  char* reply = ffi_list_books(config.c_str(), "", 0, 0, 0);
  ASSERT_NE(reply, nullptr);
  const Json list = Json::parse(reply);
  ffi_free_string(reply);
  ASSERT_TRUE(list.contains("ok")) << list;
  ASSERT_EQ(list["ok"].size(), 60u);
  int covers = 0;
  for (const auto& book : list["ok"]) {
    if (!book["has_cover"].get<bool>()) continue;
    ByteBuf buf = ffi_cover(config.c_str(), book["path"].get<std::string>().c_str(), nullptr, 187, 240);
    auto header = testing::image_header(std::string_view(reinterpret_cast<const char*>(buf.data), buf.len));
    ffi_free_bytes(buf);
    ASSERT_TRUE(header) << book["path"];
    EXPECT_EQ(header->width, 160);
    EXPECT_EQ(header->height, 240);
    if (++covers == 3) break;
  }
  EXPECT_EQ(covers, 3);
}

}  // namespace
}  // namespace shelvix
