#include "kobo/sync/copy_guard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "base/sha256.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "kobo/device/device_shell.h"
#include "kobo/device_lock.h"
#include "kobo/ssh/ssh_session.h"

namespace shelvix {
namespace {

// What the shell steps leave the desktop between two of them.
constexpr std::uint64_t kBetweenStepsSecs = 20;

std::string new_run_id() {
  std::random_device random;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", random(), random());
  return text;
}

}  // namespace

// In /tmp: a lock left by a device that went down is gone when it is up again. Named as the
// device's storage compares names, ignoring the case of A to Z: two spellings of one file are
// one book there.
std::string copy_lock_path(std::string_view dest) {
  return "/tmp/shelvix-copy-" + sha256_hex(ascii_lower(dest)).substr(0, 16) + ".lock.d";
}

CopyGuard::CopyGuard(std::string_view dest, CopyTimeouts timeouts)
    : run_id_(new_run_id()),
      lock_(copy_lock_path(dest)),
      timeouts_(timeouts) {}

namespace {

// The copy's shell functions: the lock's, the keeper's, the guarded steps' and the check's.
ShellCommand copy_functions() {
  return shell_command("{}{}{}{}", device_lock_functions(), shell_code(device_shell::kKeeperSh),
                       shell_code(device_shell::kCopySh), shell_code(device_shell::kCheckSh));
}

std::uint64_t step_allowance_secs(std::uint64_t timeout_secs) {
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(ssh_limits(timeout_secs).commands).count());
}

}  // namespace

// The keeper is started before the wait, which its first beat allows for as a whole; it counts
// from the wait's end on. It is no job of the shell's (a step's "wait" would wait for it too).
// A beat that cannot be written (a /tmp read-only or full) would have the keeper end the copy
// midway: no lock is taken then. The first beat is written in a subshell, to hear why it
// fails. A take that fails leaves no name of this shell's in the lock.
ShellCommand CopyGuard::take(const ShellCommand& then) const {
  return shell_command(
      "{}copy_lock={} copy_quiet={} copy_allow={} copy_holder=\n"
      "if ! lock_self; then\n"
      "  echo lock:noproc; h=2\n"
      "elif ! lock_enter \"$copy_lock\"; then\n"
      "  h=2\n"
      "elif copy_holder=$lock_me copy_beats=$copy_lock/b.$lock_me; lock_why=$({ copy_first_beat {}; } 2>&1); then\n"
      "  ( (lock_keeper \"$copy_lock\" \"$copy_holder\" \"$copy_beats\") </dev/null >/dev/null 2>&1 & )\n"
      "  lock_take \"$copy_lock\" {}\n"
      "  h=$?; {}\n"
      "else\n"
      "  rm -f \"$copy_beats\"; lock_cannot \"$lock_why\"; h=2\n"
      "fi\n"
      "if [ $h = 0 ]; then echo \"lock:held $copy_holder\"; {}; "
      "else [ -z \"$copy_holder\" ] || { lock_give \"$copy_lock\"; rm -f \"$copy_beats\"; }; "
      "[ $h != 1 ] || echo lock:busy; fi",
      copy_functions(), lock_, timeouts_.quiet_secs, step_allowance_secs(timeouts_.quiet_secs),
      timeouts_.lock_wait_secs + kBetweenStepsSecs, timeouts_.lock_wait_secs, beat(kBetweenStepsSecs), then);
}

LockTaken CopyGuard::taken(std::string_view take_output) {
  constexpr std::string_view kHeld = "lock:held ";
  for (std::string_view line : trimmed_lines(take_output)) {
    if (line.starts_with(kHeld)) {
      holder_ = std::string(trim_white_space(line.substr(kHeld.size())));
      return {LockTaken::Kind::Held, {}};
    }
    if (line == "lock:busy") return {LockTaken::Kind::Busy, {}};
  }
  if (auto trouble = device_lock_trouble(take_output, "copy")) return {LockTaken::Kind::Unusable, *trouble + "."};
  return {};
}

// Its own shell on the device: the functions are defined afresh, and the copy's names given.
ShellCommand CopyGuard::writer(const ShellCommand& call) const {
  return shell_command("{ {}copy_lock={} copy_holder={} copy_beats={} copy_quiet={} copy_allow={}\n{}; } 2>&1",
                       shell_command("{}{}", device_lock_functions(), shell_code(device_shell::kCopySh)), lock_,
                       holder_, lock_ + "/b." + holder_, timeouts_.quiet_secs,
                       step_allowance_secs(timeouts_.quiet_secs), call);
}

bool CopyGuard::lost(std::string_view output) {
  const auto lines = trimmed_lines(output);
  return std::find(lines.begin(), lines.end(), "lock:lost") != lines.end();
}

ShellCommand CopyGuard::beat(std::uint64_t secs) const { return shell_command("copy_beat {}", secs); }

ShellCommand CopyGuard::step_beat(std::uint64_t timeout_secs) const { return beat(step_allowance_secs(timeout_secs)); }

asio::awaitable<CommandOutput> CopyGuard::step(KoboLink& link, ShellCommand command, std::uint64_t timeout_secs) const {
  std::vector<ShellCommand> commands;
  commands.push_back(step_beat(timeout_secs));
  commands.push_back(std::move(command));
  // Named before it is awaited: GCC 12 destroys temporaries inside a co_await twice.
  auto running = link.run(std::move(commands), timeout_secs);
  co_return co_await std::move(running);
}

ShellCommand CopyGuard::release() const {
  return device_lock_give(lock_);
}

}  // namespace shelvix
