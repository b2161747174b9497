#include "kobo/device_lock.h"

#include "base/white_space.h"

namespace shelvix {
namespace {

// The shell functions of the lock, defined by every command that uses it.
//
// "lock_id PID" prints the identity of a running process, its id and its start time (so an id
// that has come back to another process does not pass for the holder), and nothing for one
// that is gone; without /proc the id alone. "lock_read PATH" prints a link's target: by
// readlink, else from "ls -l", which every BusyBox has. "lock_clock" puts the device's uptime
// in hundredths of a second into lock_t (without /proc, a turn counts as a nap).
//
// A lock is removed only by its holder while it runs, or under a claim: a second link,
// "PATH.clear-HOLDER", made by "ln -s" as the lock is, which only one process at a time can hold
// for that holder's lock. Under it the lock is looked at once more and removed only while it
// still names the holder, so a lock taken meanwhile by another is never removed. A claim whose
// maker is gone is passed by a claim of the next rank ("...-MAKER"); the claims left below are
// removed with one's own. "lock_claim PATH HOLDER ME" makes one (status 1 while a running
// process holds it), "lock_unclaim" removes it, "lock_clear PATH HOLDER ME" removes a lock of
// a holder that has ended. "lock_cannot TEXT" says that no lock can be made, with the reason at
// the end of an error TEXT.
constexpr ShellCode kLockFunctions =
    "lock_id() { kill -0 \"$1\" 2>/dev/null && echo \"$1:$(cut -d' ' -f22 \"/proc/$1/stat\" 2>/dev/null)\"; }\n"
    "lock_read() {\n"
    "  readlink \"$1\" 2>/dev/null && return\n"
    "  lock_l=$(ls -ld \"$1\" 2>/dev/null) || return 1\n"
    "  case $lock_l in *' -> '*) echo \"${lock_l##* -> }\" ;; *) return 1 ;; esac\n"
    "}\n"
    "lock_gone() { [ \"$(lock_id \"${1%%:*}\")\" != \"$1\" ]; }\n"
    "lock_word() { case $1 in ''|*[!0-9:]*) echo x ;; *) echo \"$1\" ;; esac; }\n"
    "lock_clock() {\n"
    "  { read -r lock_up _ </proc/uptime; } 2>/dev/null && lock_t=$((${lock_up%.*} * 100 + 1${lock_up#*.} - 100)) ||\n"
    "    lock_t=$((lock_t + 20))\n"
    "}\n"
    "lock_claim() {\n"
    "  lock_below=; lock_at=$1.clear-$(lock_word \"$2\")\n"
    "  while ! ln -s \"$3\" \"$lock_at\" 2>/dev/null; do\n"
    "    [ -L \"$lock_at\" ] || return 1\n"
    "    lock_by=$(lock_read \"$lock_at\")\n"
    "    [ -n \"$lock_by\" ] && lock_gone \"$lock_by\" || return 1\n"
    "    lock_below=\"$lock_below $lock_at\"; lock_at=$lock_at-$(lock_word \"$lock_by\")\n"
    "  done\n"
    "}\n"
    "lock_unclaim() { rm -f $lock_below \"$lock_at\"; }\n"
    "lock_clear() { lock_claim \"$@\" || return 1; [ \"$(lock_read \"$1\")\" = \"$2\" ] && rm -f \"$1\"; lock_unclaim; }\n"
    "lock_cannot() { echo \"lock:cannot ${1##*: }\"; }\n";

// What a take prints when no lock can be made.
constexpr std::string_view kCannot = "lock:cannot";
constexpr std::string_view kOther = "lock:other";

}  // namespace

ShellCommand device_lock_take(std::string_view path, std::uint64_t wait_secs) {
  // "ln -s" fails for a link at the name (a holder, alive or gone), for anything else there,
  // and for a /tmp that cannot hold the link (read-only, out of room), which it says; over a
  // folder it makes the link inside it, which is no lock. The wait is the device's time, not a
  // count of turns, which a slow device makes last far longer.
  return shell_command(
      "{}"
      "lock_take() {\n"
      "  lock_me=$(lock_id $$); lock_tries=0; lock_nap=0.2\n"
      "  lock_clock; lock_end=$((lock_t + $2 * 100))\n"
      "  while ! lock_err=$(ln -s \"$lock_me\" \"$1\" 2>&1); do\n"
      "    if [ ! -L \"$1\" ]; then\n"
      "      [ -e \"$1\" ] && { echo lock:other; return 2; }\n"
      "      [ $((lock_tries += 1)) -lt 2 ] && continue\n"
      "      lock_cannot \"$lock_err\"; return 2\n"
      "    fi\n"
      "    lock_tries=0\n"
      "    lock_clock; [ \"$lock_t\" -lt \"$lock_end\" ] || return 1\n"
      "    lock_holder=$(lock_read \"$1\")\n"
      "    [ -n \"$lock_holder\" ] && lock_gone \"$lock_holder\" &&\n"
      "      lock_clear \"$1\" \"$lock_holder\" \"$lock_me\" && continue\n"
      "    sleep \"$lock_nap\" 2>/dev/null || { lock_nap=1; sleep 1; }\n"
      "  done\n"
      "  [ -L \"$1\" ] && return 0\n"
      "  rm -f \"$1/$lock_me\"; echo lock:other; return 2\n"
      "}\n"
      "lock_take {} {}",
      shell_code(kLockFunctions), path, wait_secs);
}

// While this shell runs, no one else removes or replaces a lock that names it: the check and the
// removal cannot take another's.
ShellCommand device_lock_give(std::string_view path) {
  return shell_command("{}[ \"$(lock_read {})\" = \"$(lock_id $$)\" ] && rm -f {}; :", shell_code(kLockFunctions), path,
                       path);
}

ShellCommand device_lock_self() { return shell_command("{}lock_self=$(lock_id $$)", shell_code(kLockFunctions)); }

// Its own name from /proc/self (read by a built-in, so by this very process): in a subshell $$
// is the holder's.
ShellCommand device_lock_give_back(std::string_view path) {
  return shell_command(
      "{}{ read -r lock_p _ </proc/self/stat; } 2>/dev/null; lock_n=0\n"
      "while [ \"$(lock_read {})\" = \"$lock_self\" ] &&\n"
      "  ! lock_clear {} \"$lock_self\" \"$(lock_id \"$lock_p\")\"; do\n"
      "  [ $((lock_n += 1)) -le 300 ] || break; sleep 1\n"
      "done",
      shell_code(kLockFunctions), path, path);
}

// The claim on the holder's lock is what keeps it: no one clears the lock while this shell
// holds that claim and runs.
ShellCommand device_lock_holding(std::string_view path, std::string_view holder, const ShellCommand& body) {
  return shell_command(
      "{}lock_hold() {\n"
      "  lock_claim \"$1\" \"$2\" \"$(lock_id $$)\" || return 1\n"
      "  [ \"$(lock_read \"$1\")\" = \"$2\" ] && ! lock_gone \"$2\" && return 0\n"
      "  lock_unclaim; return 1\n"
      "}\n"
      "if lock_hold {} {}; then {}; lock_unclaim; else echo lock:lost; fi",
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
