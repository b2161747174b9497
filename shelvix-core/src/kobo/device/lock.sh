# shellcheck shell=sh
# The device lock (device_lock.h): a folder in the device's /tmp that those who would do one
# thing at a time (copy one book, install the hand-off) enter as customers of Lamport's bakery.
#
# Names. A party is known by its identity PID.START, its process id and its start time (in
# clock ticks since the device started, from /proc/PID/stat), which no other process has until
# the device restarts, and a restart empties /tmp. In the folder, "c.ID" says that ID is
# choosing a ticket, "t.N.ID" is ID's ticket N, and "t.N.ID/w.WID" says that the process WID
# writes under ID's hold (a writer of a copy, on a channel of its own). Each name is a folder
# made by mkdir, in one step that fails when the name is there, and only by the process it
# names: a name is there whole or not at all, and says all it means by itself. "b.ID", a file
# that ID makes, holds its beat (below).
#
# Removal. A name is removed only by its own process, or once its process has ended (a zombie
# has: it runs no more), which is for good: no step removes or replaces a name that another
# process may just have made, for no one can make that name again. A ticket goes by rmdir,
# which fails while a writer's name is in it. The folder itself is never removed, so no one
# enters a folder as it goes; an empty one does no harm, and /tmp goes with a restart.
#
# Taking the lock ("lock_take DIR SECS"): make c.ID, read every ticket, make t.(highest+1).ID,
# remove c.ID; then look, round after round: a round lists the choosing names and stops at one
# of a process that runs, then lists the tickets and stops at each one below one's own (by
# ticket, then process id, then start time) whose process runs or that holds a writer that
# runs. The names of ended processes met on the way are removed. A round that stops nowhere
# holds the lock; between rounds the party naps (0.2 s, or 1 s where sleep takes whole
# seconds), for up to SECS of the device's clock. A take that holds says so (status 0) whatever
# its naps said; one that fails leaves no ticket of its own.
#
# One take per shell at a time. A shell that gives the lock back while a writer of its runs
# keeps its ticket until the writer has ended; a take by that shell meanwhile takes that very
# ticket again, not a second one (a second ticket would wait for whoever came between, who
# waits for the first).
#
# Beats. A holder that a keeper watches (keeper.sh) has the file "b.ID" beside its names: the
# time of the device's clock, in hundredths of a second since it started, by which its
# desktop's next word comes. Past it the keeper ends the holder and its writers within a second
# (a stopped one is continued, so that it acts on the signal). A waiter that finds a holder
# that runs 2 s past its beat does the keeper's part, as the keeper is gone or stopped: the
# holder, its writers and its process group are ended; so the stated times hold without the
# keeper. A beat goes with its holder's names, or with the next taker once its holder ended.
#
# Why two never hold at once. Say I holds, and J has a ticket. In I's last round, the listing
# of the choosing names had a moment at which J was not choosing (a listing shows every name
# that stands all through it). If J had its ticket by then, I's later listing of the tickets
# showed it (it stands until J gives it back), so I passed it only as above its own or as
# ended. Otherwise J began choosing after that moment, when I's ticket stood, so J read it and
# took a higher one, and J waits for I. A ticket taken again has stood since it was chosen, so
# the same holds for it.
# Why a writer never writes beside another holder. A writer makes its name inside its holder's
# ticket, then checks that the holder runs, and only then writes. A waiter passes a ticket
# below its own only once it has seen the holder ended and then listed the ticket without a
# writer that runs: a writer that came before that listing is in it, and one that came after
# found its holder ended and left without writing.
# Why an ended holder holds nothing for long. Its names, and those of its ended writers, are
# passed (and removed) by the next round of each waiter, one nap after the end; its keeper
# removes them too (keeper.sh). A holder that its desktop has left ends at most a second after
# its beat (its keeper), or 2 s and a nap after it (a waiter, without the keeper).
# Why nothing is left. Each party removes its own names when it gives the lock back or stops
# waiting; those of an ended party go with its keeper, or with the next taker, whose ticket is
# above all of them.
#
# "lock_step WHAT NAME" comes before each step that makes, removes or reads a name, looks at a
# process or signals one: nothing here; the test of the lock's interleavings stops each party
# there.

lock_step() { :; }

# The device's uptime in hundredths of a second, into lock_t (without /proc, a turn counts as a
# nap).
lock_clock() {
  { read -r lock_up _ </proc/uptime; } 2>/dev/null && lock_t=$((${lock_up%.*} * 100 + 1${lock_up#*.} - 100)) ||
    lock_t=$((lock_t + 20))
}

# "lock_proc PID": the process's state, process group and start time (fields 3, 5 and 22 of its
# stat line, after its name in parentheses, which may hold anything) into lock_state,
# lock_group and lock_start; status 1 when there is none. Built-ins only: it is cheap enough for
# every turn of a watcher.
lock_proc() {
  lock_step alive "$1"
  { read -r lock_l <"/proc/$1/stat"; } 2>/dev/null || return 1
  # shellcheck disable=SC2086 # the fields, a word each
  set -- ${lock_l##*)}
  lock_state=$1 lock_group=$3 lock_start=${20}
}

# "lock_alive ID": true while the process of that identity runs: not gone, not another that
# has its id since, not a zombie.
lock_alive() {
  lock_proc "${1%%.*}" && [ "$lock_start" = "${1#*.}" ] && [ "$lock_state" != Z ] && [ "$lock_state" != X ]
}

# "lock_self": this very process's identity into lock_me and its process group into
# lock_mygroup, from /proc/self read by a built-in (in a subshell $$ is its shell's); status 1
# without /proc.
lock_self() {
  { read -r lock_l </proc/self/stat; } 2>/dev/null || return 1
  # shellcheck disable=SC2086 # the fields, a word each
  set -- ${lock_l##*)}
  lock_me=${lock_l%% *}.${20} lock_mygroup=$3
}

# "lock_cannot TEXT": no lock can be made, with the reason at the end of an error TEXT, or the
# command the device lacks.
lock_cannot() {
  case $1 in
    *': not found')
      lock_x=${1%: not found}
      echo "lock:missing ${lock_x##*: }"
      ;;
    *) echo "lock:cannot ${1##*: }" ;;
  esac
}

# "lock_make NAME": mkdir, with its complaint in lock_err when it fails.
lock_make() {
  lock_step make "${1##*/}"
  mkdir "$1" 2>/dev/null || { lock_err=$(mkdir "$1" 2>&1) || return 1; }
}

# "lock_enter DIR": the lock's folder is there (made when it is not); status 2 with a line for
# device_lock_trouble when it cannot be.
lock_enter() {
  lock_step read "${1##*/}"
  [ -d "$1" ] && [ ! -L "$1" ] && return 0
  if ! lock_make "$1"; then
    lock_step read "${1##*/}"
    if [ -L "$1" ] || { [ -e "$1" ] && [ ! -d "$1" ]; }; then echo lock:other; return 2; fi
    [ -d "$1" ] || { lock_cannot "$lock_err"; return 2; }
  fi
}

# "lock_take DIR SECS": status 0 once this process holds the lock of DIR; 1 when SECS of waiting
# ended first (nothing printed, nothing left); 2 when no lock can be made there, with a line
# for device_lock_trouble. The ticket is left in lock_n.
lock_take() {
  lock_self || { echo lock:noproc; return 2; }
  lock_enter "$1" || return 2
  lock_n=
  lock_step read tickets
  for lock_e in "$1"/t.*."$lock_me"; do
    [ -d "$lock_e" ] || continue
    lock_e=${lock_e#"$1"/t.}
    lock_n=${lock_e%%.*}
  done
  [ -n "$lock_n" ] || lock_choose "$1" || return 2
  lock_clock
  lock_end=$((lock_t + $2 * 100)) lock_nap=0.2
  until lock_round "$1"; do
    lock_clock
    if [ "$lock_t" -ge "$lock_end" ]; then
      lock_give "$1"
      return 1
    fi
    lock_step nap
    sleep "$lock_nap" 2>/dev/null || { lock_nap=1; sleep 1; }
  done
  return 0
}

# "lock_beats DIR": the beats of processes that have ended go (their keeper may have gone
# before it removed them).
lock_beats() {
  lock_step read beats
  for lock_e in "$1"/b.*; do
    lock_x=${lock_e#"$1"/b.}
    case $lock_x in '*' | "$lock_me") continue ;; esac
    lock_alive "$lock_x" && continue
    lock_step remove "b.$lock_x"
    rm -f "$lock_e"
  done
}

# "lock_choose DIR": this process's ticket, one above every ticket there, into lock_n; status 1
# with a line for device_lock_trouble (and no name left) when it cannot be made. The beats of
# ended processes go first.
lock_choose() {
  lock_beats "$1"
  lock_make "$1/c.$lock_me" || { lock_cannot "$lock_err"; return 1; }
  lock_n=0
  lock_step read tickets
  for lock_e in "$1"/t.*; do
    lock_e=${lock_e#"$1"/t.}
    lock_e=${lock_e%%.*}
    case $lock_e in '' | *[!0-9]*) ;; *) [ "$lock_e" -le "$lock_n" ] || lock_n=$lock_e ;; esac
  done
  lock_n=$((lock_n + 1))
  lock_x=
  lock_make "$1/t.$lock_n.$lock_me" || lock_x=${lock_err:-mkdir}
  lock_step remove "c.$lock_me"
  rmdir "$1/c.$lock_me"
  [ -z "$lock_x" ] && return 0
  lock_cannot "$lock_x"
  return 1
}

# "lock_round DIR": one round of the wait; status 1 at something to wait for.
lock_round() {
  lock_step read choosing
  for lock_e in "$1"/c.*; do
    lock_x=${lock_e#"$1"/c.}
    case $lock_x in '*' | "$lock_me") continue ;; esac
    lock_alive "$lock_x" && return 1
    lock_step remove "c.$lock_x"
    rmdir "$lock_e" 2>/dev/null || rm -f "$lock_e"
  done
  lock_step read tickets
  for lock_e in "$1"/t.*; do
    lock_x=${lock_e#"$1"/t.}
    lock_k=${lock_x%%.*}
    lock_x=${lock_x#*.}
    case $lock_k in '' | *[!0-9]*) continue ;; esac
    [ "$lock_x" = "$lock_me" ] && continue
    lock_before "$lock_k" "$lock_x" || continue
    lock_ended "$lock_e" "$lock_x" && continue
    lock_overdue "$1" "$lock_x"
    return 1
  done
}

# "lock_before N ID": true when ticket N of ID comes before this party's own. A name that is not
# a ticket of ours comes before: it is passed as ended and removed.
lock_before() {
  case $2 in *[!0-9.]* | *.*.* | .* | *.) return 0 ;; *.*) ;; *) return 0 ;; esac
  [ "$1" -lt "$lock_n" ] && return 0
  [ "$1" -eq "$lock_n" ] || return 1
  [ "${2%%.*}" -lt "${lock_me%%.*}" ] && return 0
  [ "${2%%.*}" -eq "${lock_me%%.*}" ] && [ "${2#*.}" -lt "${lock_me#*.}" ]
}

# "lock_ended TICKET ID": true when ID has ended and, listed after that, no writer under its
# ticket runs; what has ended there is removed, its beat too.
lock_ended() {
  lock_alive "$2" && return 1
  lock_step read "${1##*/}"
  for lock_w in "$1"/w.*; do
    lock_x=${lock_w#"$1"/w.}
    [ "$lock_x" != '*' ] || continue
    lock_alive "$lock_x" && return 1
    lock_step remove "w.$lock_x"
    rmdir "$lock_w" 2>/dev/null
  done
  lock_step remove "${1##*/}"
  rmdir "$1" 2>/dev/null || [ -d "$1" ] || rm -f "$1"
  lock_step remove "b.$2"
  rm -f "${1%/*}/b.$2"
  return 0
}

# "lock_overdue DIR ID": the keeper's part, for a holder that runs 2 s past its beat: its
# keeper would have ended it by then.
lock_overdue() {
  lock_step read "b.$2"
  { read -r lock_a <"$1/b.$2"; } 2>/dev/null || return 0
  case $lock_a in '' | *[!0-9]*) return 0 ;; esac
  lock_clock
  [ "$lock_t" -ge $((lock_a + 200)) ] || return 0
  if lock_alive "$2" && [ "$lock_group" -gt 1 ] && [ "$lock_group" != "$lock_mygroup" ]; then
    lock_step signal "$lock_group"
    kill -TERM "-$lock_group" 2>/dev/null
    kill -CONT "-$lock_group" 2>/dev/null
  fi
  lock_signal "$1" "$2" KILL
  return 0
}

# "lock_signal DIR ID [SIGNAL]": true while ID or one of its writers runs; each of them that
# runs gets SIGNAL, when one is given, and CONT after it: a stopped process acts on no other.
lock_signal() {
  lock_s=1
  if lock_alive "$2"; then
    lock_s=0
    lock_kill "$3" "${2%%.*}"
  fi
  for lock_w in "$1"/t.*."$2"/w.*; do
    lock_w=${lock_w##*/w.}
    [ "$lock_w" != '*' ] || continue
    lock_alive "$lock_w" || continue
    lock_s=0
    lock_kill "$3" "${lock_w%%.*}"
  done
  return $lock_s
}

lock_kill() {
  [ -n "$1" ] || return 0
  lock_step signal "$2"
  kill "-$1" "$2" 2>/dev/null
  kill -CONT "$2" 2>/dev/null
}

# "lock_give DIR": lets go of this party's lock (or its place in the queue), and removes the
# beats of ended processes; status 1 while a name of its is left.
lock_give() {
  lock_leave "$1" "$lock_me" || return 1
  lock_beats "$1"
}

# "lock_leave DIR ID": removes the names of ID (this very process, or one that has ended) and
# of its writers that have ended, and then its beat; status 1 while one of its names is left
# (a writer that runs, or one that came and has not yet gone), the beat with it.
lock_leave() {
  lock_r=0
  lock_step read tickets
  for lock_e in "$1"/t.*."$2"; do
    [ -d "$lock_e" ] || continue
    for lock_w in "$lock_e"/w.*; do
      lock_x=${lock_w#"$lock_e"/w.}
      [ "$lock_x" != '*' ] || continue
      if lock_alive "$lock_x"; then
        lock_r=1
        continue
      fi
      lock_step remove "w.$lock_x"
      rmdir "$lock_w" 2>/dev/null
    done
    lock_step remove "${lock_e##*/}"
    rmdir "$lock_e" 2>/dev/null || lock_r=1
  done
  lock_step remove "c.$2"
  rmdir "$1/c.$2" 2>/dev/null
  [ $lock_r = 1 ] && return 1
  lock_step remove "b.$2"
  rm -f "$1/b.$2"
}

# "lock_join DIR HOLDER": in a process about to write under HOLDER's hold: makes its name under
# the holder's ticket, then makes sure the holder still runs; status 1 (and no name left) when
# it does not, or holds no ticket; 2, with the reason in lock_err, when the name cannot be made
# beside a ticket that stands (a /tmp without room).
lock_join() {
  lock_self || return 1
  for lock_e in "$1"/t.*."$2"; do
    lock_step make "w.$lock_me"
    if ! mkdir "$lock_e/w.$lock_me" 2>/dev/null; then
      lock_err=$(mkdir "$lock_e/w.$lock_me" 2>&1) || {
        [ -d "$lock_e" ] && return 2
        return 1
      }
    fi
    lock_alive "$2" && return 0
    lock_step remove "w.$lock_me"
    rmdir "$lock_e/w.$lock_me"
    return 1
  done
  return 1
}

# "lock_sweep DIR HOLDER": after a writer under HOLDER's hold has ended: the names of its
# writers that have ended go, and its ticket too once HOLDER has ended.
lock_sweep() {
  if lock_alive "$2"; then
    for lock_e in "$1"/t.*."$2"/w.*; do
      lock_x=${lock_e##*/w.}
      [ "$lock_x" != '*' ] || continue
      lock_alive "$lock_x" && continue
      lock_step remove "w.$lock_x"
      rmdir "$lock_e" 2>/dev/null
    done
  else
    lock_leave "$1" "$2"
  fi
}
