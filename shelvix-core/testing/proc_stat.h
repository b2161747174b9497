// Test support: a process as /proc tells it, and as the device lock names it
// (shelvix-core/src/kobo/device/lock.sh). The lab's devices share this machine's processes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace shelvix::testing {

// The fields of a process's stat line the tests look at.
struct ProcStat {
  std::string comm;
  char state = '?';   // 'Z' for a zombie
  int ppid = 0;
  std::string start;  // clock ticks since the machine started
  int pgrp = 0;       // its process group
};

// Process `pid`'s stat line, read without throwing (the process may end meanwhile); nothing for
// one that is gone. Its name, in parentheses, may hold anything, so the fields are those after
// its last ")".
inline std::optional<ProcStat> proc_stat(int pid) {
  std::string line;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  const std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  if (fields.size() < 20) return std::nullopt;
  return ProcStat{line.substr(open + 1, close - open - 1), fields[0][0], std::stoi(fields[1]), fields[19],
                  std::stoi(fields[2])};
}

// Its identity in the device lock, "PID.START"; empty for a process that is gone.
inline std::string device_lock_identity(int pid) {
  const auto stat = proc_stat(pid);
  return stat ? std::to_string(pid) + "." + stat->start : std::string();
}

}  // namespace shelvix::testing
