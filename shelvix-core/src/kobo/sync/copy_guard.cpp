#include "kobo/sync/copy_guard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "base/sha256.h"
#include "base/white_space.h"
#include "kobo/ssh/ssh_session.h"

namespace shelvix {
namespace {

// What the shell steps leave the desktop between two of them, and a wait for the lock renews.
constexpr std::uint64_t kBetweenStepsSecs = 20;

// A shell function, for the rest of the copy's shell: the target of a link, read by ls where
// the device has no readlink.
constexpr ShellCode kLinkReader =
    "shelvix_link() { readlink \"$1\" 2>/dev/null || { l=$(ls -ld \"$1\" 2>/dev/null) && "
    "case $l in *' -> '*) echo \"${l#* -> }\" ;; *) false ;; esac; }; }";

std::string new_run_id() {
  std::random_device random;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", random(), random());
  return text;
}

}  // namespace

// In /tmp: a lock left by a device that went down is gone when it is up again.
std::string copy_lock_path(std::string_view dest) { return "/tmp/shelvix-copy-" + sha256_hex(dest).substr(0, 16) + ".lock"; }

CopyGuard::CopyGuard(std::string_view dest, CopyTimeouts timeouts)
    : run_id_(new_run_id()),
      lock_(copy_lock_path(dest)),
      beat_("/tmp/shelvix-copy-" + run_id_ + ".beat"),
      timeouts_(timeouts) {}

// The lock is a link made in one step, whose target says who holds it: the holder's shell and
// its copy. A holder's shell that is gone without giving it back (killed outright) holds
// nothing: the link is moved aside under this copier's own name first, so of two copiers that
// found it so, only one takes it away, and one that took a live holder's link by mistake puts
// it back. The keeper counts down what the last beat allowed; each beat is told from the one
// before by its writer and number, so a beat that repeats the same allowance still counts. It
// is no job of the shell's (a step's "wait" would wait for it too), and it ends when the beat's
// file goes: that is how the lock is given back.
ShellCommand CopyGuard::take(const ShellCommand& then) const {
  const ShellCommand keeper = shell_command(
      "( (k={}; o=; e=; while kill -0 $$ 2>/dev/null && [ -e {} ]; do "
      "{ read -r a b < {}; } 2>/dev/null; case $a in ''|*[!0-9]*) ;; *) [ \"$b\" = \"$o\" ] || { o=$b; k=$a; } ;; esac; "
      "[ $k -gt 0 ] || { [ ! -e {} ] || e=1; break; }; k=$((k-1)); sleep 1; done; {}; rm -f {}; "
      "[ -z \"$e\" ] || kill -TERM 0) </dev/null >/dev/null 2>&1 & )",
      kBetweenStepsSecs, beat_, beat_, beat_, shell_command("{ {} && rm -f {}; }", holds(), lock_), beat_);
  const std::string aside = lock_ + "." + run_id_;
  const ShellCommand holder = shell_command("\"$$:\"{}", run_id_);
  return shell_command(
      "{}; {}; {}; w=0; s=0.2; t=2; h=1; while ! ln -s {} {} 2>/dev/null; do o=$(shelvix_link {}); "
      "if [ -n \"$o\" ] && ! kill -0 \"${o%%:*}\" 2>/dev/null; then "
      "mv -f {} {} 2>/dev/null && { x=$(shelvix_link {}); rm -f {}; [ \"$x\" = \"$o\" ] || ln -s \"$x\" {} 2>/dev/null; }; "
      "continue; fi; [ $w -lt {} ] || { h=; break; }; {}; sleep $s 2>/dev/null || { s=1; t=10; }; w=$((w+t)); done; "
      "if [ -n \"$h\" ]; then echo lock:held; {}; else echo lock:busy; fi",
      shell_code(kLinkReader), first_beat(kBetweenStepsSecs), keeper, holder, lock_, lock_, lock_, aside, aside, aside, lock_,
      timeouts_.lock_wait_secs * 10, beat(kBetweenStepsSecs), then);
}

bool CopyGuard::held(std::string_view take_output) {
  const auto lines = trimmed_lines(take_output);
  return std::find(lines.begin(), lines.end(), "lock:held") != lines.end();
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

ShellCommand CopyGuard::holds() const {
  return shell_command("[ \"$(shelvix_link {} 2>/dev/null)\" = \"$$:\"{} ]", lock_, run_id_);
}

ShellCommand CopyGuard::release() const {
  return shell_command("{ {} && rm -f {}; rm -f {}; }", holds(), lock_, beat_);
}

}  // namespace shelvix
