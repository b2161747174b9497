// Through the shared library itself: the version reply and what the library exports.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdio>
#include <set>

#include "shelvix_ffi.h"

namespace {

TEST(SharedLibrary, AnswersTheVersionExactly) {
  char* v = ffi_version();
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, R"({"ok":{"version":"0.1.0"}})");
  ffi_free_string(v);
}

TEST(SharedLibrary, ExportsOnlyEntryPoints) {
  const std::string cmd = std::string("nm -D --defined-only ") + SHELVIX_FFI_PATH;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[4096];
  int entries = 0;
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    const auto name = s.substr(s.rfind(' ') + 1, s.size() - s.rfind(' ') - 2);
    const char type = s[s.rfind(' ') - 1];
    if (type != 'T') continue;  // data and weak symbols of the C++ runtime are not ours
    EXPECT_EQ(name.rfind("ffi_", 0), 0u) << "exported: " << name;
    ++entries;
  }
  pclose(p);
  EXPECT_GE(entries, 3);
}

}  // namespace
