/*
 * Opens the TCP connection to a device and sets up a libssh session on it, with each wait bounded
 * by a deadline. A parsed numeric address goes to open(), which connects without blocking,
 * configures the session and hands it the socket. Afterwards drive() repeats a libssh call for as
 * long as it asks to be called again, using wait() in between. wait_for_fd() is the common wait,
 * used by the agent relay as well.
 */
#include "kobo/ssh/ssh_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shelvix {
namespace {

constexpr int kDevicePort = 22;

int poll_ms(Deadline deadline) {
  const auto left = deadline - MonoClock::now();
  if (left <= MonoClock::duration::zero()) return 0;
  // Round up, so a wait never ends just before its deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the value within int. A longer wait is made of several polls, as wait_for_fd
  // loops until the real deadline.
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

bool wait_for_fd(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // Worked out anew each round, so interrupted polls do not extend the wait. After the deadline
    // it is 0, and a socket that is already ready still counts.
    const int timeout = poll_ms(deadline);
    const int n = ::poll(&p, 1, timeout);
    // Errors and hang-ups also wake poll and count as ready; the caller's next call on the socket
    // reports them.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && MonoClock::now() >= deadline) return false;
  }
}

std::optional<DeviceAddress> parse_device_address(std::string_view ip) {
  DeviceAddress out;
  const std::string text(ip);
  // inet_pton stops at the first zero byte, so an address followed by a zero and other text would
  // otherwise be accepted.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&out.socket); inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(kDevicePort);
    out.length = sizeof(sockaddr_in);
    out.host = text;
    return out;
  }
  // The length check rules out "[]". For "[fe80::1]" the host passed to libssh is "fe80::1",
  // without brackets.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    const std::string bare = text.substr(1, text.size() - 2);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.socket);
    if (inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(kDevicePort);
      out.length = sizeof(sockaddr_in6);
      out.host = bare;
      return out;
    }
  }
  return std::nullopt;
}

std::optional<SshLink> SshLink::open(const DeviceAddress& address, Deadline deadline, Failure& failure) {
  const int fd = ::socket(address.socket.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failure = {false, std::strerror(errno)};
    return std::nullopt;
  }
  // Callers build the Failure before this runs, so the close cannot change the errno they report.
  auto fail = [&](Failure f) -> std::optional<SshLink> {
    ::close(fd);
    failure = std::move(f);
    return std::nullopt;
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.socket), address.length) != 0) {
    if (errno != EINPROGRESS) return fail({false, std::strerror(errno)});
    if (!wait_for_fd(fd, POLLOUT, deadline)) return fail({true, {}});
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail({false, std::strerror(err)});
  }

  // The login's small packets would each wait for the device's delayed acknowledgement.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  ssh_session session = ssh_new();
  if (!session) return fail({false, "out of memory"});
  int off = 0;
  int socket_fd = fd;
  const char* user = "root";
  // Re-key after 1 GiB either way or an hour, whichever comes first.
  std::uint64_t rekey_bytes = 1ull << 30;
  std::uint32_t rekey_secs = 3600;
  // The first refused option stops the chain. The descriptor is set last, so after an earlier
  // refusal the session has not been given the socket and fail() closes it.
  const bool configured = ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &off) == SSH_OK &&
                          ssh_options_set(session, SSH_OPTIONS_HOST, address.host.c_str()) == SSH_OK &&
                          ssh_options_set(session, SSH_OPTIONS_USER, user) == SSH_OK &&
                          ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
                          ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
                          ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) == SSH_OK &&
                          ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &rekey_secs) == SSH_OK &&
                          ssh_options_set(session, SSH_OPTIONS_FD, &socket_fd) == SSH_OK;
  if (!configured) {
    // The error text belongs to the session, so it is copied before the session is freed.
    Failure f{false, ssh_get_error(session)};
    ssh_free(session);
    return fail(std::move(f));
  }
  // From here libssh calls return an "again" code instead of waiting, which drive() relies on.
  ssh_set_blocking(session, 0);
  return SshLink(fd, session);
}

SshLink::SshLink(SshLink&& other) noexcept : fd_(other.fd_), session_(other.session_) {
  other.fd_ = -1;
  // The null session keeps the moved-from link's destructor from freeing what the new link now
  // owns.
  other.session_ = nullptr;
}

SshLink::~SshLink() {
  // Closes the socket too; libssh sends nothing of its own on the way out.
  if (session_) ssh_free(session_);
}

bool SshLink::wait(Deadline deadline) const {
  short events = POLLIN;
  // Writability is asked for only while output is queued. An idle socket is nearly always
  // writable, so poll would return at once and drive() would spin instead of waiting for the
  // device.
  if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) events |= POLLOUT;
  return wait_for_fd(fd_, events, deadline);
}

}  // namespace shelvix
