// Test support for the lab's Samba servers (lab/services/smb.sh): the shared read-only server
// on 127.0.0.1, private servers a test may stop, restart or stall, and the helper processes
// a test's fetches leave behind.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lab_env.h"
#include "smb/smb_types.h"
#include "temp_dir.h"

namespace shelvix::testing {

// The processes whose parent is `parent` and whose name is `comm` (cut to 15 bytes, as the
// kernel keeps it).
inline std::vector<pid_t> child_processes(pid_t parent, std::string comm) {
  comm.resize(std::min<std::size_t>(comm.size(), 15));
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent || state == 'Z') continue;
    std::ifstream comm_file(e.path() / "comm");
    std::string c;
    std::getline(comm_file, c);
    if (c == comm) out.push_back(std::stoi(name));
  }
  return out;
}

inline std::size_t live_smb_helpers() { return child_processes(::getpid(), "shelvix-smb-helper").size(); }

// A test that needs the lab's SMB server. Points the temporary folder (where each helper makes
// its private client folder) into the test's own.
class SmbLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LAB_OR_SKIP(lab, smb_lab());
    host = lab.host;
    share = lab.share;
    user = lab.user;
    pass = lab.pass;
    share_dir = lab.share_dir;
  }

  SmbLogin login(const std::string& at = "") const { return SmbLogin{at.empty() ? host : at, user, pass, ""}; }
  std::string local_bytes(const std::string& path) const { return read_file(std::filesystem::path(share_dir) / path); }

  std::string host, share, user, pass, share_dir;
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
};

// Another smbd of the lab, serving the same share on its own loopback address, which the
// test may stop, restart or stall without disturbing the others.
class PrivateSmbServer {
 public:
  explicit PrivateSmbServer(std::string address) : address_(std::move(address)) { up(); }
  ~PrivateSmbServer() {
    resume();
    down();
  }
  PrivateSmbServer(const PrivateSmbServer&) = delete;
  PrivateSmbServer& operator=(const PrivateSmbServer&) = delete;

  const std::string& address() const { return address_; }
  void up() { ctl("up"); }
  void down() { ctl("down"); }

  // SIGSTOP to the processes serving connections, and with `listener` to the one that accepts.
  void stall(bool listener = false) { signal_all(SIGSTOP, listener); }
  void resume() { signal_all(SIGCONT, true); }

 private:
  void ctl(const char* what) {
    const std::string cmd = "bash '" + env_text("SHELVIX_SMB_CTL") + "' " + what + " " + address_;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void signal_all(int sig, bool listener) {
    std::ifstream in(std::filesystem::path(env_text("SHELVIX_LAB_DIR")) / "smb/servers" / address_ / "smbd.pid");
    pid_t parent = 0;
    if (!(in >> parent)) return;
    for (pid_t p : child_processes(parent, "smbd")) ::kill(p, sig);
    if (listener) ::kill(parent, sig);
  }

  std::string address_;
};

}  // namespace shelvix::testing
