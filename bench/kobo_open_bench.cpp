// Opening a book on the Kobo through ffi_kobo_open (found at its predicted path, and found
// through the kept device list) against one plain SSH round trip to the same fake Kobo
// (OpenSSH's ssh with its password given by sshpass), in the same run. Inside the lab only:
//   bash lab/lab.sh build/bin/kobo_open_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "kobo/device_path.h"
#include "kobo_open_lab.h"
#include "shelvix_ffi.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median wall time of `runs` calls, after one call that is not counted (it learns the host key).
double time_ms(int runs, const std::function<bool()>& call) {
  if (!call()) return -1;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!call()) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(ms);
}

bool opened(const std::string& request, const std::string& path) {
  char* reply = ffi_kobo_open(request.c_str());
  const std::string text = reply ? reply : "";
  ffi_free_string(reply);
  auto json = shelvix::parse_json(text);
  const bool ok = json && json->contains("ok") && (*json)["ok"].value("path", "") == path;
  if (!ok) std::printf("open failed: %s\n", text.c_str());
  return ok;
}

// ssh root@<ip> true, the password from the environment (SSHPASS), so it is on no command line.
bool plain_ssh(const std::string& ip) {
  std::vector<std::string> args = {"sshpass", "-e", "ssh", "-q", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                                   "UserKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no", "root@" + ip, "true"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The device's sshd echoes its own log lines to the client: keep them off the figures.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "sshpass", &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("ssh failed (status %d)\n", status);
    return false;
  }
  return true;
}

void place(const fs::path& tree, const std::string& device_path) {
  const fs::path file = tree / device_path.substr(1);
  fs::create_directories(file.parent_path());
  shelvix::testing::write_file(file, "EPUB bytes");
}

}  // namespace

int main() {
  const auto lab = shelvix::testing::kobo_open_lab();
  if (!lab) {
    std::printf("skipped: run inside the lab (bash lab/lab.sh build/bin/kobo_open_bench)\n");
    return 0;
  }
  shelvix::testing::TempHome home;
  shelvix::testing::ScopedEnv no_agent("SSH_AUTH_SOCK", std::nullopt);
  shelvix::testing::ScopedEnv password("SSHPASS", lab->base.password);

  // A device of 2,000 books, one of them where the library's naming puts it.
  for (int i = 0; i < 2000; ++i) {
    place(lab->tree, "/mnt/onboard/Shelf " + std::to_string(i % 40) + "/Book " + std::to_string(i) + " - Ann Writer.epub");
  }
  const std::string predicted = shelvix::predict_kobo_path("The Hobbit", "Arden, K. L. M.", std::string("K. L. M. Arden"));
  place(lab->tree, predicted);
  const std::string listed = "/mnt/onboard/Shelf 7/Book 1047 - Ann Writer.epub";

  auto request = [&](const char* title, const char* author) {
    return shelvix::print_json({{"ip", lab->ip}, {"password", lab->base.password}, {"title", title}, {"author", author}});
  };
  const std::string at_predicted = request("The Hobbit", "K. L. M. Arden");
  const std::string through_index = request("Book 1047", "Ann Writer");

  constexpr int kRuns = 10;
  const double ssh_ms = time_ms(kRuns, [&] { return plain_ssh(lab->ip); });
  const double predicted_ms = time_ms(kRuns, [&] { return opened(at_predicted, predicted); });
  const double index_ms = time_ms(kRuns, [&] { return opened(through_index, listed); });  // the first call lists
  const double ssh_again_ms = time_ms(kRuns, [&] { return plain_ssh(lab->ip); });

  std::printf("plain ssh root@%s true (sshpass): median %.1f ms, again after the opens %.1f ms\n", lab->ip.c_str(), ssh_ms,
              ssh_again_ms);
  std::printf("ffi_kobo_open at the predicted path (3 SSH calls): median %.1f ms = %.1fx ssh\n", predicted_ms,
              predicted_ms / ssh_ms);
  std::printf("ffi_kobo_open through the kept list of 2001 paths (4 SSH calls): median %.1f ms = %.1fx ssh\n", index_ms,
              index_ms / ssh_ms);
  std::printf("(each open includes the launch command's 1 s wait; without it: %.1fx and %.1fx ssh)\n",
              (predicted_ms - 1000) / ssh_ms, (index_ms - 1000) / ssh_ms);
  return 0;
}
