#include "kobo/device_lock.h"

namespace shelvix {
namespace {

// "lock_id PID" prints the identity of a running process, its id and its start time (so an id
// that has come back to another process does not pass for the holder), and nothing for one
// that is gone; without /proc the id alone.
constexpr ShellCode kLockId =
    "lock_id() { kill -0 \"$1\" 2>/dev/null && echo \"$1:$(cut -d' ' -f22 \"/proc/$1/stat\" 2>/dev/null)\"; }\n";

}  // namespace

ShellCommand device_lock_take(std::string_view path, std::uint64_t wait_secs) {
  // A lock whose holder is gone is taken away by one waiter at a time, under a second link of
  // the same kind; a second link whose holder is gone in turn is simply removed. The wait counts
  // tenths of seconds, and whole seconds where sleep takes no fractions; the turns are counted
  // too, so links that cannot be removed end the wait as well.
  return shell_command(
      "{}"
      "lock_take() {\n"
      "  lock_waited=0; lock_nap=0.2; lock_tenths=2; lock_turns=0\n"
      "  while ! ln -s \"$(lock_id $$)\" \"$1\" 2>/dev/null; do\n"
      "    lock_turns=$((lock_turns + 1)); [ \"$lock_turns\" -gt \"$2\" ] && return 1\n"
      "    lock_holder=$(readlink \"$1\" 2>/dev/null)\n"
      "    if [ -n \"$lock_holder\" ] && [ \"$(lock_id \"${lock_holder%%:*}\")\" != \"$lock_holder\" ]; then\n"
      "      if ln -s \"$(lock_id $$)\" \"$1.clear\" 2>/dev/null; then\n"
      "        [ \"$(readlink \"$1\" 2>/dev/null)\" = \"$lock_holder\" ] && rm -f \"$1\"\n"
      "        rm -f \"$1.clear\"\n"
      "        continue\n"
      "      fi\n"
      "      lock_clearer=$(readlink \"$1.clear\" 2>/dev/null)\n"
      "      if [ -n \"$lock_clearer\" ] && [ \"$(lock_id \"${lock_clearer%%:*}\")\" != \"$lock_clearer\" ]; then\n"
      "        rm -f \"$1.clear\"\n"
      "        continue\n"
      "      fi\n"
      "    fi\n"
      "    [ \"$lock_waited\" -ge \"$2\" ] && return 1\n"
      "    sleep \"$lock_nap\" 2>/dev/null || { lock_nap=1; lock_tenths=10; sleep 1; }\n"
      "    lock_waited=$((lock_waited + lock_tenths))\n"
      "  done\n"
      "}\n"
      "lock_take {} {}",
      shell_code(kLockId), path, wait_secs * 10);
}

ShellCommand device_lock_give(std::string_view path) {
  return shell_command("{}[ \"$(readlink {} 2>/dev/null)\" = \"$(lock_id $$)\" ] && rm -f {}; :", shell_code(kLockId), path,
                       path);
}

ShellCommand device_lock_self() { return shell_command("{}lock_self=$(lock_id $$)", shell_code(kLockId)); }

}  // namespace shelvix
