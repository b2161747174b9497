/*
 * Builds an ext4 image, loop-mounts it for a test and unmounts it again, driving the system's own
 * tools through run(). Setup goes through must_run, so a step that fails throws with the tool's
 * output, while teardown ignores failures and carries on. The clock helpers share no state with
 * the mount; they let a test line its writes up with the start of a second.
 */
#include "coarse_time_folder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lab_env.h"

extern char** environ;

namespace fs = std::filesystem;

namespace shelvix::testing {

std::int64_t coarse_clock_seconds() {
  // A finer clock could already show the next second while files are still stamped with the last
  // one.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec;
}

void wait_for_a_seconds_start() {
  // Polling each millisecond returns shortly after the change, leaving the caller most of a
  // second.
  for (const auto second = coarse_clock_seconds(); coarse_clock_seconds() == second;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
namespace {

struct Ran {
  // A raw wait status, not an exit code: exit 1 reads as 256, and -1 stays when nothing was
  // spawned.
  int status = -1;
  std::string output;  // standard output and standard error
};

// A program run from PATH with these words, no shell between.
Ran run(const std::vector<std::string>& words) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Ran ran;
  // Reading to the end before waitpid keeps a talkative child from blocking on a full pipe. The
  // end comes only because the parent's own write end is closed above.
  if (spawned == 0) {
    char chunk[512];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) {
      ran.output.append(chunk, static_cast<std::size_t>(n));
    }
    ::waitpid(pid, &ran.status, 0);
  }
  ::close(out[0]);
  return ran;
}

void must_run(const std::vector<std::string>& words) {
  const Ran ran = run(words);
  if (ran.status != 0) throw std::runtime_error(words[0] + " failed: " + ran.output);
}

}  // namespace

std::optional<fs::path> lab_mount_namespace() {
  if (env_text("SHELVIX_LAB") != "1" || env_text("SHELVIX_LAB_DIR").empty() || ::geteuid() != 0) return std::nullopt;
  return fs::path(env_text("SHELVIX_LAB_DIR"));
}

CoarseTimeFolder::CoarseTimeFolder(const fs::path& under)
    : image_(under / "coarse-time.ext4"), mount_(under / "coarse-time") {
  fs::create_directories(mount_);
  if (!std::ofstream(image_, std::ios::binary)) throw std::runtime_error("cannot make " + image_.string());
  fs::resize_file(image_, 64 << 20);
  // An inode of 128 bytes has no room for the nanoseconds of its times.
  must_run({"mkfs.ext4", "-q", "-I", "128", image_.string()});
  // -o loop sets the loop device to clear itself when the mount goes.
  must_run({"mount", "-o", "loop", image_.string(), mount_.string()});
}

CoarseTimeFolder::~CoarseTimeFolder() {
  // A lazy unmount detaches the folder even while something still holds a file open in it.
  if (run({"umount", mount_.string()}).status != 0) run({"umount", "--lazy", mount_.string()});
  // A loop device still bound to the image (one that did not clear itself) is let go here.
  const Ran bound = run({"losetup", "--associated", image_.string()});
  for (std::size_t at = 0; at < bound.output.size();) {
    const auto end = bound.output.find('\n', at);
    const std::string row = bound.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Output includes standard error, so only device rows count: "/dev/loop3: []" yields
    // "/dev/loop3".
    if (const auto colon = row.find(':'); row.starts_with("/dev/loop") && colon != std::string::npos) {
      run({"losetup", "--detach", row.substr(0, colon)});
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

}  // namespace shelvix::testing
