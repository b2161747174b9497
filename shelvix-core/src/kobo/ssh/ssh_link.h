// One TCP connection to a device with the libssh session on it, driven without blocking: libssh
// runs non-blocking and every wait is a poll of a socket bounded by a deadline, so a device
// that falls silent at any step costs at most the time left. Internal to the SSH link.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

struct ssh_session_struct;

namespace shelvix {

using Deadline = MonoClock::time_point;

// Waits until `fd` is ready for `events` (poll flags); false when the deadline came first.
bool wait_for_fd(int fd, short events, Deadline deadline);

// A numeric device address with port 22: dotted IPv4 or IPv6 in square brackets, nothing else.
struct DeviceAddress {
  sockaddr_storage socket{};
  socklen_t length = 0;
  std::string host;  // the bare address, for libssh
};
std::optional<DeviceAddress> parse_device_address(std::string_view ip);

class SshLink {
 public:
  struct Failure {
    bool timed_out = false;
    std::string text;  // the reason, when it did not time out
  };

  // Connects over TCP and hands the socket to a non-blocking libssh session (user root, no
  // configuration files, no known-hosts files: host keys are checked by the caller).
  static std::optional<SshLink> open(const DeviceAddress& address, Deadline deadline, Failure& failure);

  SshLink(SshLink&& other) noexcept;
  SshLink& operator=(SshLink&&) = delete;
  ~SshLink();

  ssh_session_struct* session() const { return session_; }

  // Calls `step` until it answers something else than `again`, waiting for the socket in
  // between; nothing when the deadline passes first.
  template <class Step>
  std::optional<int> drive(Step&& step, int again, Deadline deadline) {
    for (;;) {
      const int rc = step();
      if (rc != again) return rc;
      if (!wait(deadline)) return std::nullopt;
    }
  }

  // Waits until the socket can take what libssh has queued or has something to read.
  bool wait(Deadline deadline) const;

 private:
  SshLink(int fd, ssh_session_struct* session) : fd_(fd), session_(session) {}
  int fd_;  // owned by the session, which closes it
  ssh_session_struct* session_;
};

}  // namespace shelvix
