// Helpers of the tests against the fake Kobo: an ssh-agent of the test's own, key files made
// on the spot, relays that fall silent at a chosen step, break or slow the link, and a blocking
// form of the calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "kobo/ssh/ssh_session.h"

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

// Relays one connection from `listen_ip`:22 to the device at `device_ip`:22, then falls
// silent, keeping both connections open: right after the key exchange when `bursts` is 1, or
// before the client's n-th burst of requests after it (a burst is what the client sends
// between two answers of the device: for a password login 1 is the service request, 2 the
// password and 3 the channel request).
class SilencingRelay {
 public:
  SilencingRelay(const std::string& listen_ip, const std::string& device_ip, int bursts);
  ~SilencingRelay();
  // The relay's own port towards the device, as the device's log names the connection.
  int device_side_port() const { return device_side_port_; }

 private:
  void run(int bursts);
  int listener_ = -1, stop_[2] = {-1, -1};
  std::string device_ip_;
  std::atomic<int> device_side_port_{0};
  std::thread thread_;
};

// Relays connections from `listen_ip`:22 to the device at `device_ip`:22, one at a time, shaped
// as a test wants the link to be unlike loopback.
class LinkRelay {
 public:
  struct Shape {
    // The first connection is dropped (both sides closed at once) once this many bytes have
    // gone from the client to the device: a link that breaks at a byte chosen by the test.
    // Later connections pass whole.
    std::uint64_t cut_after = UINT64_MAX;
    // At most this many bytes a second from the client to the device (0: as fast as it goes):
    // a link as slow as a device's Wi-Fi.
    std::uint64_t bytes_per_second = 0;
  };
  LinkRelay(const std::string& listen_ip, const std::string& device_ip, Shape shape);
  ~LinkRelay();
  bool cut() const { return cut_; }

 private:
  void run();
  bool relay(int client);
  int listener_ = -1, stop_[2] = {-1, -1};
  std::string device_ip_;
  Shape shape_;
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

inline CommandOutput run_on_kobo(std::string ip, SshAuth auth, std::vector<std::string> commands,
                                 SshLimits limits = ssh_limits(5)) {
  return block_on(ssh_run_commands(std::move(ip), std::move(auth), std::move(commands), limits));
}

}  // namespace shelvix::testing
