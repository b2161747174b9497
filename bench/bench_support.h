// What the benchmarks share: medians of wall times, the process's peak memory, other programs
// run quietly as the figures to compare with (OpenSSH's client against a lab device among
// them, its password from SSHPASS so that it is on no command line), and the start of a Qt
// benchmark without a display.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace shelvix::bench {

using Clock = std::chrono::steady_clock;

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
inline double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The most resident memory the process has held so far.
inline long peak_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs the program `args[0]` (looked up on PATH) and waits for it, its standard input from
// `input`, its output and errors to /dev/null. Its exit status, or -1 when it did not start or
// did not exit by itself.
inline int run_quietly(std::vector<std::string> args, const std::string& input = "/dev/null") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// ssh root@<ip> <command>, standard input from `input` (a file) or nothing. The device echoes
// its own log lines to the client's standard error: they are kept off the figures.
inline bool plain_ssh(const std::string& ip, const std::string& command, const std::string& input = "/dev/null") {
  const int status = run_quietly({"sshpass", "-e", "ssh", "-q", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                                  "UserKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no", "root@" + ip, command},
                                 input);
  if (status != 0) std::printf("ssh %s failed (status %d)\n", command.c_str(), status);
  return status == 0;
}

// Before the application object: Qt's offscreen platform (a benchmark of windows may keep a
// display it is given), and no session bus, so that no keyring is waited for.
inline void start_offscreen(bool keep_display = false) {
  const auto unset = [](const char* name) {
    const char* value = std::getenv(name);
    return !value || !*value;
  };
  if (!keep_display || (unset("QT_QPA_PLATFORM") && unset("DISPLAY"))) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace shelvix::bench
