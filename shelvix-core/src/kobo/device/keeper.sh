# shellcheck shell=sh
# shellcheck disable=SC2154 # lock_t: set by lock.sh's lock_clock
# The keeper of a shell that takes a device lock (copy_guard.h): a process of its own beside
# that shell, no job of it, which ends the shell, its jobs and its writers once the desktop has
# fallen silent for longer than the step it asked for, and cleans up the lock's names once they
# have all ended. Uses lock.sh.
#
# "lock_keeper DIR HOLDER BEAT": HOLDER is the shell's identity; the file BEAT holds "SECS TAG",
# the desktop's word that its next one comes within SECS (a new TAG for each word, so that one
# that repeats the allowance still counts). The count is the device's clock, not turns of the
# loop, which a loaded device makes last far longer. When BEAT goes, the shell has given the
# lock back itself, and the keeper goes too.
#
# Past the allowance, with the shell still running: the shell and its jobs get TERM (the keeper
# ignores it; on Dropbear, which gives a connection's sessions one process group, the whole
# connection ends), its writers too; five seconds later whatever of them still runs gets KILL,
# and so on until all have ended. A shell that ended by itself is not signalled: its writers
# stop as their watchers see it gone, and only those still running at the allowance get the
# same signals. A process that has ended (a zombie too) writes no more, so only then are the
# names of the holder and its writers removed: the keeper never takes the lock away from a shell
# or a writer that may still run.
lock_keeper() {
  trap '' TERM
  keep_o=
  lock_clock
  keep_end=$lock_t
  while [ -e "$3" ] && lock_keeper_ends "$1" "$2"; do
    { read -r keep_a keep_b <"$3"; } 2>/dev/null
    case $keep_a in
      '' | *[!0-9]*) ;;
      *)
        if [ "$keep_b" != "$keep_o" ]; then
          keep_o=$keep_b
          lock_clock
          keep_end=$((lock_t + keep_a * 100))
        fi
        ;;
    esac
    lock_clock
    [ "$lock_t" -lt "$keep_end" ] || break
    sleep 1
  done
  [ -e "$3" ] || return 0
  ! lock_alive "$2" || kill -TERM 0
  keep_sig=TERM
  while lock_keeper_ends "$1" "$2" "$keep_sig"; do
    lock_clock
    keep_end=$((lock_t + 500))
    while lock_keeper_ends "$1" "$2" && lock_clock && [ "$lock_t" -lt "$keep_end" ]; do
      sleep 1
    done
    keep_sig=KILL
  done
  keep_n=0
  until lock_leave "$1" "$2" || [ $((keep_n += 1)) -gt 30 ]; do
    sleep 1
  done
  rm -f "$3"
}

# "lock_keeper_ends DIR HOLDER [SIGNAL]": true while the holder or one of its writers runs;
# each of them that runs gets SIGNAL, when one is given.
lock_keeper_ends() {
  keep_runs=1
  if lock_alive "$2"; then
    keep_runs=0
    [ -z "$3" ] || kill "-$3" "${2%%.*}" 2>/dev/null
  fi
  for keep_w in "$1"/t.*."$2"/w.*; do
    keep_w=${keep_w##*/w.}
    [ "$keep_w" != '*' ] || continue
    lock_alive "$keep_w" || continue
    keep_runs=0
    [ -z "$3" ] || kill "-$3" "${keep_w%%.*}" 2>/dev/null
  done
  return $keep_runs
}
