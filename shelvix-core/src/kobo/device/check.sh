# shellcheck shell=sh
# shellcheck disable=SC2154 # lock_t and lock_start: set by lock.sh's functions
# The check of a book copy's partial file (push_epub.h), in the shell that holds the copy's lock:
# a job given a deadline of the device's own clock, and the measure of how fast the device reads
# the file, from which the core sets that deadline. Uses lock.sh and copy.sh; kept apart from
# copy.sh so that a writer's channel, which defines copy.sh afresh, has a shorter command.

# "copy_within SECS": waits for the job copy_job (just started with "&") for up to SECS of the
# device's clock; past them it ends the job and every process under it, prints "check:slow"
# and returns 3 (not 124, which the desktop reads as its own time-out).
copy_within() {
  copy_jw=
  ! lock_proc "$copy_job" || copy_jw=$copy_job.$lock_start
  lock_clock
  copy_end=$((lock_t + $1 * 100)) copy_nap=0.2
  while [ -n "$copy_jw" ] && lock_alive "$copy_jw"; do
    lock_clock
    if [ "$lock_t" -ge "$copy_end" ]; then
      copy_end_tree "$copy_job"
      wait "$copy_job"
      echo check:slow
      return 3
    fi
    sleep "$copy_nap" 2>/dev/null || {
      copy_nap=1
      sleep 1
    }
  done
  wait "$copy_job"
}

# "copy_end_tree PID": TERM to the process and every process under it, found by their parents
# in /proc.
copy_end_tree() {
  copy_all=$1 copy_more=$1
  while [ -n "$copy_more" ]; do
    copy_new=
    for copy_s in /proc/[0-9]*/stat; do
      { read -r copy_l <"$copy_s"; } 2>/dev/null || continue
      # shellcheck disable=SC2086 # the fields, a word each
      set -- ${copy_l##*)}
      case " $copy_more " in *" $2 "*) copy_new="$copy_new ${copy_l%% *}" ;; esac
    done
    copy_all="$copy_all$copy_new" copy_more=$copy_new
  done
  # shellcheck disable=SC2086 # the ids, a word each
  kill $copy_all 2>/dev/null
}

# "copy_sample PART": for a partial file of a MiB or more, the hundredths of a second the device
# takes to read and hash its first MiB ("sample:H"), or "sample:slow" past 5 s: the measure of
# how long a check of the partial file may take.
copy_sample() {
  [ -f "$1" ] && [ ! -L "$1" ] && [ "$(copy_size "$1")" -ge 1048576 ] 2>/dev/null || return 0
  lock_clock
  copy_t0=$lock_t
  { dd if="$1" bs=1048576 count=1 2>/dev/null | { sha256sum || md5sum; } >/dev/null 2>&1; } &
  copy_job=$!
  if copy_within 5 >/dev/null; then
    lock_clock
    echo "sample:$((lock_t - copy_t0))"
  else
    echo sample:slow
  fi
}
