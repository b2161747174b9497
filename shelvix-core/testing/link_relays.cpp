/*
 * Puts a TCP relay between an SSH client and a device and makes the link fail on purpose. Both
 * relays listen on port 22, copy bytes from one background thread, and end when a byte appears in
 * a pipe that their destructors write to. One counts the client's bursts after key exchange and
 * goes silent at a chosen one. The other counts client bytes and can drop the link, go silent or
 * slow down at set limits. Construction must finish opening the listener and pipe before the
 * thread starts, as the thread polls both.
 */
#include "link_relays.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace shelvix::testing {
namespace {

// Accepts a numeric IPv4 address only, since inet_pton resolves no names; other text throws.
sockaddr_in address_22(const std::string& ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(22);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + ip);
  return a;
}

// A listener on `ip`:22 and the pipe that tells a relay's thread to end.
void open_relay(const std::string& ip, int& listener, int (&stop)[2]) {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a new relay bind the same address while connections of an earlier one are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = address_22(ip);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0) {
    throw std::runtime_error(std::string("relay cannot listen: ") + std::strerror(errno));
  }
  if (::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

// The relay threads poll the stop byte but don't read it, so the pipe stays readable and later
// polls also return at once. The join comes before the closes so that the thread can't poll a
// descriptor already closed or reused.
void close_relay(std::thread& thread, int listener, int (&stop)[2]) {
  const char c = 0;
  (void)::write(stop[1], &c, 1);
  thread.join();
  ::close(listener);
  ::close(stop[0]);
  ::close(stop[1]);
}

}  // namespace

SilencingRelay::SilencingRelay(const std::string& listen_ip, const std::string& device_ip, int bursts)
    : device_ip_(device_ip) {
  open_relay(listen_ip, listener_, stop_);
  thread_ = std::thread([this, bursts] { run(bursts); });
}

SilencingRelay::~SilencingRelay() { close_relay(thread_, listener_, stop_); }

// Serves a single client, then returns.
void SilencingRelay::run(int bursts) {
  pollfd accept_wait[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  if (::poll(accept_wait, 2, -1) <= 0 || accept_wait[1].revents) return;
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  const int device = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in d = address_22(device_ip_);
  if (client < 0 || ::connect(device, reinterpret_cast<const sockaddr*>(&d), sizeof d) != 0) return;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(device, reinterpret_cast<sockaddr*>(&local), &len);
  device_side_port_ = ntohs(local.sin_port);

  // The client's side up to its NEWKEYS is plain: a banner line, then packets of
  // uint32 length, padding length, message type...
  std::string plain;
  // Until `keyed`, client bytes gather in `plain`, because a read may end in the middle of the
  // banner or a packet.
  bool banner_done = false, keyed = false;
  int burst = 0;
  bool device_spoke = false;
  char buf[65536];
  for (;;) {
    pollfd p[3] = {{client, POLLIN, 0}, {device, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 3, -1) <= 0 || p[2].revents || ((p[0].revents | p[1].revents) & (POLLERR | POLLNVAL))) break;
    if (p[1].revents & POLLIN) {
      const ssize_t n = ::read(device, buf, sizeof buf);
      if (n <= 0) break;
      (void)::write(client, buf, static_cast<std::size_t>(n));
      device_spoke = true;
    }
    if (!(p[0].revents & POLLIN)) continue;
    const ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    std::string_view data(buf, static_cast<std::size_t>(n));
    if (!keyed) {
      plain.append(data);
      // Forward whole packets up to and including NEWKEYS; what follows it is the first burst.
      std::size_t pos = 0;
      if (!banner_done) {
        const std::size_t at = plain.find('\n');
        if (at == std::string::npos) continue;
        banner_done = true;
        pos = at + 1;
      }
      // Six bytes are needed to reach the type at b[5]. The length field doesn't count its own
      // four bytes: 0,0,0,12 gives a size of 16. An incomplete packet waits in `plain` for the
      // next read.
      while (!keyed && plain.size() >= pos + 6) {
        const auto* b = reinterpret_cast<const unsigned char*>(plain.data() + pos);
        const std::size_t size = 4 + ((std::size_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
        if (plain.size() < pos + size) break;
        keyed = b[5] == 21;  // SSH_MSG_NEWKEYS
        pos += size;
      }
      (void)::write(device, plain.data(), pos);
      // `data` now points into `plain`, so `plain` may be cleared only once `data` has been
      // written.
      data = std::string_view(plain).substr(pos);
      if (!keyed) {
        plain.erase(0, pos);
        continue;
      }
      device_spoke = true;  // what follows NEWKEYS starts a burst
      if (data.empty()) {
        plain.clear();
        continue;
      }
    }
    // A burst is a run of client reads with no device bytes between them, so several reads can
    // count as one. With `bursts` 3, two bursts pass and the third is withheld from its first
    // byte.
    if (device_spoke) ++burst;
    device_spoke = false;
    if (burst >= bursts) {
      // Silence, with both connections left open until the relay ends.
      pollfd stop{stop_[0], POLLIN, 0};
      ::poll(&stop, 1, -1);
      break;
    }
    (void)::write(device, data.data(), data.size());
    plain.clear();
  }
  ::close(client);
  ::close(device);
}

LinkRelay::LinkRelay(const std::string& listen_ip, const std::string& device_ip, Shape shape)
    : device_ip_(device_ip), shape_(shape) {
  open_relay(listen_ip, listener_, stop_);
  thread_ = std::thread([this] { run(); });
}

LinkRelay::~LinkRelay() { close_relay(thread_, listener_, stop_); }

// Clients are served one after another; a later one waits in the listen backlog.
void LinkRelay::run() {
  for (;;) {
    pollfd accept_wait[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(accept_wait, 2, -1) <= 0 || accept_wait[1].revents) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const bool stopped = !relay(client);
    ::close(client);
    if (stopped) return;
  }
}

// False when the relay is to end.
bool LinkRelay::relay(int client) {
  const int device = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in d = address_22(device_ip_);
  if (::connect(device, reinterpret_cast<const sockaddr*>(&d), sizeof d) != 0) {
    ::close(device);
    // An unreachable device costs only this client; the relay goes on accepting.
    return true;
  }
  // `sent` starts again with each client, while `cut_` and `silent_` outlast the connection, so a
  // relay cuts at most once and later clients pass that point.
  std::uint64_t sent = 0;
  auto next_read = std::chrono::steady_clock::now();
  bool keep_going = true;
  char buf[65536];
  for (;;) {
    pollfd p[3] = {{client, POLLIN, 0}, {device, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 3, -1) <= 0 || p[2].revents) {
      keep_going = false;
      break;
    }
    if ((p[0].revents | p[1].revents) & (POLLERR | POLLNVAL)) break;
    if (p[1].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(device, buf, sizeof buf);
      if (n <= 0 || ::write(client, buf, static_cast<std::size_t>(n)) != n) break;
    }
    if (p[0].revents & (POLLIN | POLLHUP)) {
      std::size_t n = 0;
      const ssize_t got = ::read(client, buf, sizeof buf);
      if (got <= 0) break;
      n = static_cast<std::size_t>(got);
      // Until the cut, `sent` stays below `cut_after`, so the subtraction can't wrap. With
      // `cut_after` 1000, `sent` 900 and a read of 200, the device gets 100 bytes. A read that
      // crosses both limits is cut, as this test comes first.
      if (!cut_ && sent + n >= shape_.cut_after) {
        // The bytes up to the cut reach the device; then both connections go.
        (void)::write(device, buf, shape_.cut_after - sent);
        cut_ = true;
        break;
      }
      if (!silent_ && sent + n >= shape_.silent_after) {
        (void)::write(device, buf, shape_.silent_after - sent);
        silent_ = true;
        // Both sockets stay open and unread here, so neither peer sees a close until the relay is
        // stopped.
        pollfd stop{stop_[0], POLLIN, 0};
        ::poll(&stop, 1, -1);
        keep_going = false;
        break;
      }
      if (::write(device, buf, n) != static_cast<ssize_t>(n)) break;
      sent += n;
      // Zero means no limit. At 50000 bytes per second, a read of 10000 holds the loop for 200000
      // microseconds, and the device's replies wait too.
      if (shape_.bytes_per_second > 0) {
        // Holds the next read back for the time these bytes take at the rate; time spent waiting
        // for the client earns no credit, so the link never bursts.
        next_read = std::max(next_read, std::chrono::steady_clock::now()) +
                    std::chrono::microseconds(n * 1'000'000 / shape_.bytes_per_second);
        std::this_thread::sleep_until(next_read);
      }
    }
  }
  ::close(device);
  return keep_going;
}

}  // namespace shelvix::testing
