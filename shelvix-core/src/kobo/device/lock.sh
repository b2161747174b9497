# shellcheck shell=sh
# The device lock's shell functions, defined by every command that uses it (device_lock.h).
#
# "lock_id PID" prints the identity of a running process, its id and its start time (so an id
# that has come back to another process does not pass for the holder), and nothing for one
# that is gone; without /proc the id alone. "lock_read PATH" prints a link's target: by
# readlink, else from "ls -l", which every BusyBox has. "lock_clock" puts the device's uptime
# in hundredths of a second into lock_t (without /proc, a turn counts as a nap).
#
# A lock is removed only by its holder while it runs, or under a claim: a second link,
# "PATH.clear-HOLDER", made by "ln -s" as the lock is, which only one process at a time can hold
# for that holder's lock. Under it the lock is looked at once more and removed only while it
# still names the holder, so a lock taken meanwhile by another is never removed. A claim whose
# maker is gone is passed by a claim of the next rank ("...-MAKER"); the claims left below are
# removed with one's own. "lock_claim PATH HOLDER ME" makes one (status 1 while a running
# process holds it), "lock_unclaim" removes it, "lock_clear PATH HOLDER ME" removes a lock of
# a holder that has ended. "lock_cannot TEXT" says that no lock can be made, with the reason at
# the end of an error TEXT.
#
# "lock_step WHAT" comes before each step that makes, removes or reads a name or looks at a
# process: nothing here; the test of the lock's interleavings stops each party there.

lock_step() { :; }
lock_id() { lock_step alive; kill -0 "$1" 2>/dev/null && echo "$1:$(cut -d' ' -f22 "/proc/$1/stat" 2>/dev/null)"; }
lock_read() {
  lock_step read
  readlink "$1" 2>/dev/null && return
  lock_l=$(ls -ld "$1" 2>/dev/null) || return 1
  case $lock_l in *' -> '*) echo "${lock_l##* -> }" ;; *) return 1 ;; esac
}
lock_gone() { [ "$(lock_id "${1%%:*}")" != "$1" ]; }
lock_word() { case $1 in ''|*[!0-9:]*) echo x ;; *) echo "$1" ;; esac; }
lock_clock() {
  { read -r lock_up _ </proc/uptime; } 2>/dev/null && lock_t=$((${lock_up%.*} * 100 + 1${lock_up#*.} - 100)) ||
    lock_t=$((lock_t + 20))
}
lock_claim() {
  lock_below=; lock_at=$1.clear-$(lock_word "$2")
  while lock_step make; ! ln -s "$3" "$lock_at" 2>/dev/null; do
    lock_step read
    [ -L "$lock_at" ] || return 1
    lock_by=$(lock_read "$lock_at")
    [ -n "$lock_by" ] && lock_gone "$lock_by" || return 1
    lock_below="$lock_below $lock_at"; lock_at=$lock_at-$(lock_word "$lock_by")
  done
}
# shellcheck disable=SC2086 # the claims below, one word each
lock_unclaim() { lock_step remove; rm -f $lock_below "$lock_at"; }
lock_clear() {
  lock_claim "$@" || return 1
  if [ "$(lock_read "$1")" = "$2" ]; then lock_step remove; rm -f "$1"; fi
  lock_unclaim
}
lock_cannot() { echo "lock:cannot ${1##*: }"; }

# "lock_take PATH SECS" takes the lock, waiting up to SECS while another shell holds it: status
# 0 when it is this shell's; 1 when the wait ended first (nothing printed); 2 when no lock can
# be made there, with a line for device_lock_trouble. "ln -s" fails for a link at the name (a
# holder, alive or gone), for anything else there, and for a /tmp that cannot hold the link
# (read-only, out of room), which it says; over a folder it makes the link inside it, which is
# no lock. The wait is the device's time, not a count of turns, which a slow device makes last
# far longer.
lock_take() {
  lock_me=$(lock_id $$); lock_tries=0; lock_nap=0.2
  lock_clock; lock_end=$((lock_t + $2 * 100))
  while lock_step make; ! lock_err=$(ln -s "$lock_me" "$1" 2>&1); do
    lock_step read
    if [ ! -L "$1" ]; then
      [ -e "$1" ] && { echo lock:other; return 2; }
      [ $((lock_tries += 1)) -lt 2 ] && continue
      lock_cannot "$lock_err"; return 2
    fi
    lock_tries=0
    lock_clock; [ "$lock_t" -lt "$lock_end" ] || return 1
    lock_holder=$(lock_read "$1")
    [ -n "$lock_holder" ] && lock_gone "$lock_holder" &&
      lock_clear "$1" "$lock_holder" "$lock_me" && continue
    lock_step nap
    sleep "$lock_nap" 2>/dev/null || { lock_nap=1; sleep 1; }
  done
  lock_step read
  [ -L "$1" ] && return 0
  rm -f "$1/$lock_me"; echo lock:other; return 2
}

# "lock_give PATH" lets go of the lock when this shell holds it. While this shell runs, no one
# else removes or replaces a lock that names it: the check and the removal cannot take
# another's.
lock_give() {
  if [ "$(lock_read "$1")" = "$(lock_id $$)" ]; then lock_step remove; rm -f "$1"; fi
}

# "lock_give_back PATH" gives back the lock of the holder named in lock_self, from a process of
# its own once the holder has ended; it waits while another process is at that lock's removal,
# and never removes a lock made since. Its own name comes from /proc/self (read by a built-in,
# so by this very process): in a subshell $$ is the holder's.
# shellcheck disable=SC2154 # lock_self: set by the copy's first step
lock_give_back() {
  { read -r lock_p _ </proc/self/stat; } 2>/dev/null; lock_n=0
  while [ "$(lock_read "$1")" = "$lock_self" ] &&
    ! lock_clear "$1" "$lock_self" "$(lock_id "$lock_p")"; do
    [ $((lock_n += 1)) -le 300 ] || break; sleep 1
  done
}

# "lock_hold PATH HOLDER" claims HOLDER's lock for a body that runs beside the holder while the
# lock is that holder's: the claim keeps anyone from clearing the lock until the body has ended
# (lock_unclaim), even when the holder ends meanwhile. Status 1 when the holder no longer holds
# it.
lock_hold() {
  lock_claim "$1" "$2" "$(lock_id $$)" || return 1
  [ "$(lock_read "$1")" = "$2" ] && ! lock_gone "$2" && return 0
  lock_unclaim; return 1
}
