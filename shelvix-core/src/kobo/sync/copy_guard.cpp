#include "kobo/sync/copy_guard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "base/sha256.h"
#include "base/white_space.h"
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

// In /tmp: a lock left by a device that went down is gone when it is up again.
std::string copy_lock_path(std::string_view dest) {
  return "/tmp/shelvix-copy-" + sha256_hex(dest).substr(0, 16) + ".lock";
}

CopyGuard::CopyGuard(std::string_view dest, CopyTimeouts timeouts)
    : run_id_(new_run_id()),
      lock_(copy_lock_path(dest)),
      beat_("/tmp/shelvix-copy-" + run_id_ + ".beat"),
      timeouts_(timeouts) {}

// The keeper counts down what the last beat allowed; each beat is told from the one before by
// its writer and number, so a beat that repeats the same allowance still counts. It is no job
// of the shell's (a step's "wait" would wait for it too), and it ends when the beat's file goes:
// that is how the lock is given back. When the beats stop it ends the shell and its jobs (not
// itself: it ignores the signal) and, once the shell has ended, gives the lock back. The wait
// for the lock is allowed for as a whole; the keeper then counts from its end. A beat that
// cannot be written (a /tmp read-only or full) would have the keeper end the copy midway: no
// lock is taken then.
ShellCommand CopyGuard::take(const ShellCommand& then) const {
  const ShellCommand keeper = shell_command(
      "( (trap '' TERM; k={}; o=; e=; while kill -0 $$ 2>/dev/null && [ -e {} ]; do "
      "{ read -r a b < {}; } 2>/dev/null; "
      "case $a in ''|*[!0-9]*) ;; *) [ \"$b\" = \"$o\" ] || { o=$b; k=$a; } ;; esac; "
      "[ $k -gt 0 ] || { [ ! -e {} ] || e=1; break; }; k=$((k-1)); sleep 1; done; "
      "if [ -n \"$e\" ]; then kill -TERM 0; n=0; "
      "while kill -0 $$ 2>/dev/null && [ $((n+=1)) -le 30 ]; do sleep 1; done; fi\n"
      "{}\nrm -f {}) </dev/null >/dev/null 2>&1 & )",
      kBetweenStepsSecs, beat_, beat_, beat_, device_lock_give_back(lock_), beat_);
  // The keeper takes the shell's name as a holder with it: the shell's end takes the name away.
  // The first beat is written in a subshell, to hear why it fails; its number is then this
  // shell's.
  return shell_command(
      "{}\n"
      "if lock_why=$({ {}; } 2>&1); then\n"
      "  c=1; {}; {}\n"
      "  h=$?; {}\n"
      "else\n"
      "  rm -f {}; lock_cannot \"$lock_why\"; h=2\n"
      "fi\n"
      "if [ $h = 0 ]; then echo \"lock:held $lock_self\"; {}; elif [ $h = 1 ]; then echo lock:busy; fi",
      device_lock_self(), first_beat(timeouts_.lock_wait_secs + kBetweenStepsSecs), keeper,
      device_lock_take(lock_, timeouts_.lock_wait_secs), beat(kBetweenStepsSecs), beat_, then);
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

ShellCommand CopyGuard::writing(const ShellCommand& body) const { return device_lock_holding(lock_, holder_, body); }

ShellCommand CopyGuard::shell_gone() const { return device_lock_holder_gone(holder_); }

bool CopyGuard::lost(std::string_view output) {
  const auto lines = trimmed_lines(output);
  return std::find(lines.begin(), lines.end(), "lock:lost") != lines.end();
}

// Only while the keeper is there: a beat after it ended would leave its file behind.
ShellCommand CopyGuard::beat(std::uint64_t secs) const {
  return shell_command("{ [ ! -e {} ] || {}; }", beat_, first_beat(secs));
}

ShellCommand CopyGuard::first_beat(std::uint64_t secs) const {
  return shell_command("echo \"{} $$.$((c+=1))\" > {}", secs, beat_);
}

ShellCommand CopyGuard::step_beat(std::uint64_t timeout_secs) const {
  const auto waited = std::chrono::ceil<std::chrono::seconds>(ssh_limits(timeout_secs).commands);
  return beat(static_cast<std::uint64_t>(waited.count()));
}

asio::awaitable<CommandOutput> CopyGuard::step(KoboLink& link, ShellCommand command, std::uint64_t timeout_secs) const {
  std::vector<ShellCommand> commands;
  commands.push_back(step_beat(timeout_secs));
  commands.push_back(std::move(command));
  // Named before it is awaited: GCC 12 destroys temporaries inside a co_await twice.
  auto running = link.run(std::move(commands), timeout_secs);
  co_return co_await std::move(running);
}

ShellCommand CopyGuard::release() const { return shell_command("{ {}; rm -f {}; }", device_lock_give(lock_), beat_); }

}  // namespace shelvix
