/*
 * Builds the shell text that takes and gives back the device's lock, and turns the marker lines a
 * failed take prints into sentences for the user. Take carries the function definitions with it
 * and give does not, so give must run later in the same shell.
 */
#include "kobo/device_lock.h"

#include "base/white_space.h"
#include "kobo/device/device_shell.h"

namespace shelvix {
namespace {

// What a take prints when no lock can be made.
constexpr std::string_view kCannot = "lock:cannot";
constexpr std::string_view kOther = "lock:other";
constexpr std::string_view kNoProc = "lock:noproc";
constexpr std::string_view kMissing = "lock:missing ";

}  // namespace

ShellCommand device_lock_functions() { return shell_code(device_shell::kLockSh); }

ShellCommand device_lock_take(std::string_view path, std::uint64_t wait_secs) {
  // The functions' text stands directly before the call, so it must end where a new command can
  // begin.
  return shell_command("{}lock_take {} {}", device_lock_functions(), path, wait_secs);
}

// The closing ":" makes the status 0 whatever lock_give returned.
ShellCommand device_lock_give(std::string_view path) { return shell_command("lock_give {}; :", path); }

std::optional<std::string> device_lock_trouble(std::string_view output, std::string_view what) {
  for (std::string_view line : trimmed_lines(output)) {
    if (line == kOther) {
      return "something else stands where the " + std::string(what) +
             " keeps its lock in the Kobo's /tmp — restart the Kobo, then try again";
    }
    if (line == kNoProc) {
      return "the Kobo has no /proc, which the " + std::string(what) + "'s lock needs to tell who holds it";
    }
    // The marker's rest is the command's name: "lock:missing awk" yields "the Kobo has no awk
    // command".
    if (line.starts_with(kMissing)) {
      return "the Kobo has no " + std::string(trim_white_space(line.substr(kMissing.size()))) + " command, which the " +
             std::string(what) + "'s lock needs";
    }
    // The reason after the marker is optional; without one the parentheses are left out.
    if (line.starts_with(kCannot)) {
      const std::string_view why = trim_white_space(line.substr(kCannot.size()));
      return "the Kobo's /tmp cannot hold the " + std::string(what) + "'s lock" +
             (why.empty() ? std::string() : " (" + std::string(why) + ")") + " — restart the Kobo, then try again";
    }
  }
  return std::nullopt;
}

}  // namespace shelvix
