// What the Kobo benchmarks share: medians, and OpenSSH's own client run against a lab device
// (its password from SSHPASS, so it is on no command line) as the figure to compare with.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace shelvix::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ssh root@<ip> <command>, standard input from `input` (a file) or nothing. The device echoes
// its own log lines to the client's standard error: they are kept off the figures.
inline bool plain_ssh(const std::string& ip, const std::string& command, const std::string& input = "/dev/null") {
  std::vector<std::string> args = {"sshpass", "-e", "ssh", "-q", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                                   "UserKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no", "root@" + ip, command};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "sshpass", &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("ssh %s failed (status %d)\n", command.c_str(), status);
    return false;
  }
  return true;
}

}  // namespace shelvix::bench
