// A book copy's hold on the device. A lock of the destination, kept on the device
// (device_lock.h), makes every copier of that book wait for the one copying it, whichever window
// or computer it runs in. The copy's shell on the device holds it; the copy's writers, each on a
// channel of its own, write under that shell's hold (device/copy.sh): each makes its name under
// the shell's ticket and writes only while the shell runs, so the next copier waits for them
// too, and each stops when the shell ends. A keeper beside the shell (device/keeper.sh) ends the
// shell, its jobs and its writers once the desktop has been silent for longer than the step it
// asked for, by the device's clock, so a copy whose link went quiet or froze leaves nothing
// running there, and cleans up the lock's names once they have all ended; without the keeper,
// the next copier does its part (device/lock.sh).
// Builds device commands only: the copy's steps run them (push_epub.h, sync_and_open.h).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "kobo/ssh/shell_command.h"
#include "kobo/ssh/ssh_session.h"

namespace shelvix {

struct CopyTimeouts {
  // How long the bytes may stop coming before the copy gives up and the device ends what the
  // copy started there.
  std::uint64_t quiet_secs = 120;
  // A read of the device's storage: this, and a second more for every 4 MiB (flash can be slow).
  std::uint64_t read_secs = 30;
  // How long a second copier of the book waits for the first, by the device's clock. A step's
  // allowance is its time-out and the link's 10 s; past it the first one's shell is ended, a
  // stopped one too, within a second by its keeper, or within 2 s and a nap by the waiter when
  // the keeper is gone (device/lock.sh), and then holds nothing past a nap of the wait. The
  // wait is 5 s more than the writing step's allowance (quiet_secs and 10 s: 130 s), and as
  // long as that of a read-back check of a book of up to 360 MiB (read_secs, 90 s and 10 s).
  std::uint64_t lock_wait_secs = 135;

  std::uint64_t read_timeout_secs(std::uint64_t bytes) const { return read_secs + bytes / (4u << 20); }
};

// What a copier that waited for the lock in vain is told.
inline constexpr std::string_view kCopyInProgress =
    "Another copy of this book to the Kobo is still running — open the book again once it has finished.";
// What a copy whose shell on the device ended while it wrote is told: the lock went with it.
inline constexpr std::string_view kCopyShellEnded =
    "the copy's shell on the Kobo ended before the copy did — try again: the copy resumes.";

// What the copy's first step found of the lock.
struct LockTaken {
  enum class Kind {
    Held,
    Busy,         // another copier held it all the wait
    Unusable,     // no lock can be made on the device
    NotAnswered,  // the step did not get as far as the lock
  };
  Kind kind = Kind::NotAnswered;
  std::string sentence;  // Unusable: what is wrong and what to do
};

// The device path of the lock of copies to `dest`.
std::string copy_lock_path(std::string_view dest);

class CopyGuard {
 public:
  CopyGuard(std::string_view dest, CopyTimeouts timeouts);

  // Unique to this copy, on every computer: in the names of its files on the device.
  const std::string& run_id() const { return run_id_; }
  const CopyTimeouts& timeouts() const { return timeouts_; }

  // The copy's first step: starts the keeper, then takes the lock, waiting for a copier that
  // holds it up to lock_wait_secs (a holder whose shell is gone holds nothing). Prints
  // "lock:held" and the holder's name and runs `then`, or says why not; the status is `then`'s.
  ShellCommand take(const ShellCommand& then) const;
  std::uint64_t take_timeout_secs() const { return timeouts_.lock_wait_secs + 10; }
  // What the take's output says; a lock held is this copy's from then on.
  LockTaken taken(std::string_view take_output);

  // A command for a channel of its own that writes the book: `call` (a writer of
  // device/copy.sh: copy_stream, copy_chunk) under the hold of the copy's shell. Prints
  // "lock:lost" instead when the shell no longer holds the lock.
  ShellCommand writer(const ShellCommand& call) const;
  static bool lost(std::string_view output);

  // "The desktop's next word comes within `secs`": a step begins with it, and the bytes renew
  // it as they arrive. Past it the keeper ends the shell and its jobs and gives the lock back.
  ShellCommand beat(std::uint64_t secs) const;
  // The beat of a step whose time-out is `timeout_secs`: the desktop waits that and the link's
  // margin for its answer.
  ShellCommand step_beat(std::uint64_t timeout_secs) const;
  // Runs `command` as a step of the copy on `link`: after its beat, in the shell that took the
  // lock.
  asio::awaitable<CommandOutput> step(KoboLink& link, ShellCommand command, std::uint64_t timeout_secs) const;
  // Gives the lock back, and with its beat ends the keeper; in the shell that took it.
  ShellCommand release() const;

 private:
  std::string run_id_;
  std::string lock_;    // the device lock (device_lock.h) of the destination
  std::string holder_;  // the copy's shell's identity in the lock, once it holds it
  CopyTimeouts timeouts_;
};

}  // namespace shelvix
