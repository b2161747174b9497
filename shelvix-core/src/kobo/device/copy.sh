# shellcheck shell=sh
# shellcheck disable=SC2154 # lock_t, lock_me and lock_start: set by lock.sh's functions
# The guarded steps of a book copy (push_epub.h, copy_guard.h): the writers of the book, each on
# a channel of its own, and their watcher. Uses lock.sh. The core sets, before these run:
#   copy_lock    the book's lock folder
#   copy_holder  the identity of the copy's shell, which holds the lock
#   copy_beats   the file of the copy's beats in the lock (lock.sh's b.ID), which its keeper reads
#   copy_quiet   the seconds the bytes may stop coming before the writer is ended
#   copy_allow   the seconds a writing step may take, for its first beat

# "copy_size FILE": its size from its directory entry (BusyBox's "wc -c <" reads the whole
# file), by stat, else from ls.
# shellcheck disable=SC2012 # ls of one file, for the size only
copy_size() { stat -c %s "$1" 2>/dev/null || ls -ln "$1" 2>/dev/null | { read -r _ _ _ _ s _; echo "$s"; }; }

# "copy_exact LENGTH FILE AT": exactly LENGTH bytes of standard input into FILE at byte AT, and
# not a byte more read: BusyBox's head -c reads ahead, and a plain dd may stop short of a block.
copy_exact() { dd bs=65536 count="$1" iflag=fullblock,count_bytes of="$2" seek="$3" oflag=seek_bytes; }

# "copy_beat SECS": the desktop's word that its next one comes within SECS, as the time of the
# device's clock by then, for the keeper (and a waiter); only while the keeper is there (a beat
# after it ended would leave its file behind).
copy_beat() { [ ! -e "$copy_beats" ] || copy_first_beat "$1"; }
copy_first_beat() {
  lock_clock
  echo $((lock_t + $1 * 100)) >"$copy_beats"
}

# "copy_joins", first in a process that is to write the book: it writes under the hold of the
# copy's shell (lock.sh's lock_join), or ends at once, status 125, with "lock:lost", or with why
# its name cannot be made in the lock.
copy_joins() {
  lock_join "$copy_lock" "$copy_holder"
  case $? in
    0) return ;;
    2) lock_cannot "$lock_err" ;;
    *) echo lock:lost ;;
  esac
  exit 125
}

# "copy_once WRITER ARGS...": the function WRITER in a process of its own, which joins and
# writes; then its name goes, so the next writer's is the only one (a /tmp may hold no more).
copy_once() {
  ( "$@" )
  copy_x=$?
  lock_sweep "$copy_lock" "$copy_holder"
  return $copy_x
}

# "copy_watched FILE REPORT WRITER ARGS...": runs the function WRITER (which joins and execs the
# writer) on the command's standard input, in the background where the watcher can end it, and
# waits for it; its status is then copy_x. The watcher looks at FILE's size five times a second
# (once a second where sleep takes whole seconds); each change is a beat of the copy and, with
# REPORT, a line "chunk:SIZE", as is every second second without one. The writer is ended when
# the size has not changed for copy_quiet seconds of the device's clock ("quiet"), so a link
# gone quiet leaves nothing waiting on it, and when the copy's shell has ended ("lock:lost"),
# which held the lock. What the writer leaves unread never runs: it is no shell's input.
copy_watched() {
  exec 3<&0
  copy_file=$1 copy_report=$2
  shift 2
  ( "$@" ) <&3 &
  copy_d=$!
  copy_watch &
  copy_w=$!
  wait "$copy_d"
  copy_x=$?
  kill -PIPE "$copy_w" 2>/dev/null
  wait "$copy_w"
  # A writer that ended as its shell did (the watcher, or the shell's keeper, ended it) says so.
  lock_alive "$copy_holder" || echo lock:lost
  lock_sweep "$copy_lock" "$copy_holder"
}

copy_watch() {
  lock_proc "$copy_d" || return 0
  copy_dw=$copy_d.$lock_start copy_o='' copy_nap=0.2
  lock_clock
  copy_seen=$lock_t copy_told=$lock_t
  while lock_alive "$copy_dw"; do
    if ! lock_alive "$copy_holder"; then
      echo lock:lost
      kill "$copy_d" 2>/dev/null
      break
    fi
    copy_n=$(copy_size "$copy_file")
    lock_clock
    if [ "$copy_n" != "$copy_o" ]; then
      copy_o=$copy_n copy_seen=$lock_t copy_told=$lock_t
      copy_beat "$copy_quiet"
      [ -z "$copy_report" ] || echo "chunk:$copy_n"
    else
      if [ $((lock_t - copy_told)) -ge 200 ]; then
        copy_told=$lock_t
        [ -z "$copy_report" ] || echo "chunk:$copy_n"
      fi
      if [ $((lock_t - copy_seen)) -ge $((copy_quiet * 100)) ]; then
        echo quiet
        kill "$copy_d" 2>/dev/null
      fi
    fi
    sleep "$copy_nap" >/dev/null 2>&1 || {
      copy_nap=1
      sleep 1
    }
  done
}

# The writers: each joins the copy's hold, then becomes the command that writes.
copy_cut() {
  copy_joins
  exec dd if=/dev/null of="$1" seek="$2" oflag=seek_bytes 2>/dev/null
}
copy_in_place() {
  copy_joins
  exec dd bs=65536 count="$3" iflag=fullblock,count_bytes of="$1" seek="$2" oflag=seek_bytes
}
copy_to_stage() {
  copy_joins
  exec cat >"$1"
}
copy_append() {
  copy_joins
  exec cat "$1" >>"$2"
}

# "copy_stream PART OFFSET LENGTH": every byte from OFFSET on, in one command: one dd writes
# them into the partial file at their place as they arrive, while the watcher prints its size.
# A writer started afresh for each chunk cost more than the bytes themselves. The file is cut
# at OFFSET first, so no size the watcher sees is a leftover's; the final size follows dd's
# end, after what dd said.
copy_stream() {
  copy_once copy_cut "$1" "$2"
  [ $? = 125 ] && return
  copy_beat "$copy_allow"
  copy_watched "$1" report copy_in_place "$1" "$2" "$3"
  [ "$copy_x" = 125 ] || echo "chunk:$(copy_size "$1")"
}

# "copy_chunk STAGE PART LENGTH": one chunk on the command's standard input, which ends with it,
# for a device without the exact writer. Staged beside the partial file under this copy's own
# name, so that a chunk cut short never reaches the partial file, which stays on a chunk
# boundary.
copy_chunk() {
  copy_beat "$copy_allow"
  copy_watched "$1" '' copy_to_stage "$1"
  if [ "$copy_x" = 0 ] && [ "$(copy_size "$1")" = "$3" ]; then
    copy_once copy_append "$1" "$2"
  fi
  rm -f "$1"
  [ "$copy_x" = 125 ] || echo "chunk:$(copy_size "$2")"
}
