# shellcheck shell=sh
# shellcheck disable=SC2154 # lock_t: set by lock.sh's lock_clock
# The keeper of a shell that takes a device lock (copy_guard.h): a process of its own beside
# that shell, no job of it, which ends the shell, its jobs and its writers once the desktop has
# fallen silent for longer than the step it asked for, and cleans up the lock's names once they
# have all ended. Uses lock.sh.
#
# "lock_keeper DIR HOLDER BEAT": HOLDER is the shell's identity; the file BEAT (lock.sh's b.ID)
# holds the time of the device's clock by which the desktop's next word comes. The count is the
# device's clock, not turns of the loop, which a loaded device makes last far longer. When BEAT
# goes, the shell has given the lock back itself, and the keeper goes too.
#
# Past that time, with the shell still running, within a second: the shell and its jobs get
# TERM and then CONT (a stopped process acts on nothing but KILL and CONT; the keeper ignores
# TERM; on Dropbear, which gives a connection's sessions one process group, the whole connection
# ends), its writers too; five seconds later whatever of them still runs gets KILL, and so on
# until all have ended. A shell that ended by itself is not signalled: its writers stop as their
# watchers see it gone, and only those still running at that time get the same signals. A
# process that has ended (a zombie too) writes no more, so only then are the names of the holder
# and its writers removed: the keeper never takes the lock away from a shell or a writer that
# may still run. A keeper that is gone or stopped leaves this to the next waiter (lock.sh).
lock_keeper() {
  trap '' TERM
  keep_end=
  while [ -e "$3" ] && lock_signal "$1" "$2"; do
    lock_step read beat
    # A beat being written reads empty: the last one still counts.
    { read -r keep_a <"$3"; } 2>/dev/null
    case $keep_a in '' | *[!0-9]*) ;; *) keep_end=$keep_a ;; esac
    lock_clock
    [ -z "$keep_end" ] || [ "$lock_t" -lt "$keep_end" ] || break
    lock_step nap
    sleep 1
  done
  [ -e "$3" ] || return 0
  if lock_alive "$2"; then
    lock_step signal 0
    kill -TERM 0
    kill -CONT 0
  fi
  keep_sig=TERM
  while lock_signal "$1" "$2" "$keep_sig"; do
    lock_clock
    keep_end=$((lock_t + 500))
    while lock_signal "$1" "$2" && lock_clock && [ "$lock_t" -lt "$keep_end" ]; do
      lock_step nap
      sleep 1
    done
    keep_sig=KILL
  done
  keep_n=0
  until lock_leave "$1" "$2" || [ $((keep_n += 1)) -gt 30 ]; do
    lock_step nap
    sleep 1
  done
  rm -f "$3"
}
