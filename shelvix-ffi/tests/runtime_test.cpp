// The runtime is process-wide, so each case runs in a process of its own (CTest runs every
// case separately) and reads the threads from /proc.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "base/runtime.h"
#include "shelvix_ffi.h"

namespace shelvix {
namespace {

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  closedir(d);
  return names;
}

long runtime_threads() {
  auto names = thread_names();
  return std::count(names.begin(), names.end(), kRuntimeThreadName);
}

TEST(Runtime, RacingFirstUsesMakeExactlyOneRuntimeOfFourNamedThreads) {
  ASSERT_EQ(runtime_threads(), 0);
  asio::io_context* seen[2] = {};
  std::thread a([&] { seen[0] = &ffi_runtime(); });
  std::thread b([&] { seen[1] = &ffi_runtime(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(runtime_threads(), 4);
  EXPECT_EQ(&ffi_runtime(), seen[0]);
  EXPECT_EQ(runtime_threads(), 4);
}

TEST(Runtime, CallsThatNeedNoRuntimeDoNotCreateIt) {
  char* v = ffi_version();
  EXPECT_STREQ(v, R"({"ok":{"version":"0.1.0"}})");
  ffi_free_string(v);
  ffi_free_bytes(ByteBuf{nullptr, 0});
  EXPECT_EQ(runtime_threads(), 0);
}

}  // namespace
}  // namespace shelvix
