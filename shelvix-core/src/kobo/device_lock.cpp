#include "kobo/device_lock.h"

#include "base/white_space.h"
#include "kobo/device/device_shell.h"

namespace shelvix {
namespace {

// The lock's shell functions (device/lock.sh), defined by every command that uses it.
constexpr ShellCode kLockFunctions = device_shell::kLockSh;

// What a take prints when no lock can be made.
constexpr std::string_view kCannot = "lock:cannot";
constexpr std::string_view kOther = "lock:other";

}  // namespace

ShellCommand device_lock_take(std::string_view path, std::uint64_t wait_secs) {
  return shell_command("{}lock_take {} {}", shell_code(kLockFunctions), path, wait_secs);
}

ShellCommand device_lock_give(std::string_view path) {
  return shell_command("{}lock_give {}; :", shell_code(kLockFunctions), path);
}
ShellCommand device_lock_self() { return shell_command("{}lock_self=$(lock_id $$)", shell_code(kLockFunctions)); }

ShellCommand device_lock_give_back(std::string_view path) {
  return shell_command("{}lock_give_back {}", shell_code(kLockFunctions), path);
}

ShellCommand device_lock_holding(std::string_view path, std::string_view holder, const ShellCommand& body) {
  return shell_command("{}if lock_hold {} {}; then {}; lock_unclaim; else echo lock:lost; fi",
                       shell_code(kLockFunctions), path, holder, body);
}

ShellCommand device_lock_holder_gone(std::string_view holder) { return shell_command("lock_gone {}", holder); }

std::optional<std::string> device_lock_trouble(std::string_view output, std::string_view what) {
  for (std::string_view line : trimmed_lines(output)) {
    if (line == kOther) {
      return "something else stands where the " + std::string(what) +
             " keeps its lock in the Kobo's /tmp — restart the Kobo, then try again";
    }
    if (line.starts_with(kCannot)) {
      const std::string_view why = trim_white_space(line.substr(kCannot.size()));
      return "the Kobo's /tmp cannot hold the " + std::string(what) + "'s lock" +
             (why.empty() ? std::string() : " (" + std::string(why) + ")") + " — restart the Kobo, then try again";
    }
  }
  return std::nullopt;
}

}  // namespace shelvix
