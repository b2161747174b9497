// Recovery work that needs root in the lab: folders of another user in the temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/private_folder.h"
#include "lab_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

// Inside the lab, as root: where a test may mount, and own files as another user.
std::optional<bool> root_in_the_lab() {
  if (testing::env_text("SHELVIX_LAB") != "1" || ::geteuid() != 0) return std::nullopt;
  return true;
}

// A folder made as ours but of another user is not ours, even to root.
TEST(PrivateFolderSweepAsRoot, LeavesAFolderOfAnotherUser) {
  LAB_OR_SKIP(root, root_in_the_lab());
  (void)root;
  const testing::TempDir parent;
  const fs::path other = parent / "shelvix-meta-4242-aB3dEf";
  fs::create_directory(other);
  testing::write_file(other / "metadata.db", "theirs");
  fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::lchown((other / "metadata.db").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::lchown(other.c_str(), kNobody, kNobody), 0);
  constexpr std::string_view kNames[] = {"metadata.db"};
  sweep_private_folders(parent.path(), {"shelvix-meta", kNames});
  EXPECT_EQ(testing::read_file(other / "metadata.db"), "theirs");
}

}  // namespace
}  // namespace shelvix
