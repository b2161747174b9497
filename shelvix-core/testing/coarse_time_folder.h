// Test support: a folder whose file times keep whole seconds, as on FAT, HFS+ and ext4 made
// with 128-byte inodes (and, for writes within one tick, on a Linux before 6.13): an ext4 image
// with 128-byte inodes in a folder of the test's, loop-mounted at a folder of its own. Mounting
// needs root in the lab's private mount namespace, where the mount is seen by the lab alone and
// ends with it (the loop device with it) even when a test dies before its teardown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace shelvix::testing {

// The lab's own mount namespace (its folder), where a test may mount; nothing outside the lab or
// without root. For LAB_OR_SKIP.
std::optional<std::filesystem::path> lab_mount_namespace();

// The second of the clock that file times are stamped with, and a wait for it to begin one.
std::int64_t coarse_clock_seconds();
void wait_for_a_seconds_start();

class CoarseTimeFolder {
 public:
  // Makes the image in `under` and mounts it at `under`/coarse-time; throws when that fails.
  explicit CoarseTimeFolder(const std::filesystem::path& under);
  // Unmounts and lets the loop device go.
  ~CoarseTimeFolder();
  CoarseTimeFolder(const CoarseTimeFolder&) = delete;
  CoarseTimeFolder& operator=(const CoarseTimeFolder&) = delete;

  const std::filesystem::path& path() const { return mount_; }
  std::filesystem::path operator/(std::string_view name) const { return mount_ / name; }

 private:
  std::filesystem::path image_, mount_;
};

}  // namespace shelvix::testing
