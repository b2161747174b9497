// Helpers of the tests against the fake Kobo: an ssh-agent of the test's own, key files made
// on the spot, the relays of link_relays.h, and a blocking form of the calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "kobo/ssh/ssh_session.h"
#include "link_relays.h"

namespace shelvix::testing {

// An ssh-agent listening in `dir`, ended (by pid) with the object.
class SshAgent {
 public:
  explicit SshAgent(const std::filesystem::path& dir);
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  // ssh-add of one key file.
  void add(const std::filesystem::path& key) const;

 private:
  std::filesystem::path socket_;
  int pid_ = -1;
};

// A new private key without pass phrase (mode 0600, as ssh-add wants it); gives its
// fingerprint as sshd logs a key offered to it ("SHA256:...").
std::string write_new_key(const std::filesystem::path& path, bool rsa = false);

inline CommandOutput run_on_kobo(std::string ip, SshAuth auth, std::vector<std::string> commands,
                                 SshLimits limits = ssh_limits(5)) {
  return block_on(ssh_run_commands(std::move(ip), std::move(auth), std::move(commands), limits));
}

}  // namespace shelvix::testing
