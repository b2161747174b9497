// Relays between a test and a lab device, in the ways a real link to a Kobo can fail: one that
// falls silent at a chosen step, one that breaks at a chosen byte, one as slow as Wi-Fi.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace shelvix::testing {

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
    // The first connection falls silent (nothing more is relayed either way, both connections
    // stay open until the relay ends) once this many bytes have gone from the client to the
    // device: Wi-Fi that drops, a Kobo that sleeps. Nothing else is relayed meanwhile.
    std::uint64_t silent_after = UINT64_MAX;
    // At most this many bytes a second from the client to the device (0: as fast as it goes):
    // a link as slow as a device's Wi-Fi.
    std::uint64_t bytes_per_second = 0;
  };
  LinkRelay(const std::string& listen_ip, const std::string& device_ip, Shape shape);
  ~LinkRelay();
  bool cut() const { return cut_; }
  bool silent() const { return silent_; }

 private:
  void run();
  bool relay(int client);
  int listener_ = -1, stop_[2] = {-1, -1};
  std::string device_ip_;
  Shape shape_;
  std::atomic<bool> cut_{false};
  std::atomic<bool> silent_{false};
  std::thread thread_;
};

}  // namespace shelvix::testing
