#!/usr/bin/env bash
# The lab's Samba servers. "start" makes the SMB user, fills the read-only share "books" (a
# generated Calibre library and the test files) and serves it on 127.0.0.1:445; "stop" ends
# every server it knows of, by pid. A second user may write the same folder through the share
# "books-rw", as Calibre on another computer writes the library the reader reads; the reader's
# user never can. Only what a test hands to the writer's Unix account is writable to it.
#
# Tests that need a server of their own (to stop, restart or stall it) start another smbd on a
# loopback address of their choice, serving the same share and users:
#   smb.sh up ADDR | down ADDR
set -euo pipefail

dir=${SHELVIX_LAB_DIR:?}/smb
share=$dir/share
user=shelvix
pass=lab-smb-Pa55
writer=shelvix-writer
writer_pass=lab-smb-Wr1te
here=$(cd "$(dirname "$0")" && pwd)
library_tool=${SHELVIX_BUILD_DIR:-$here/../../build}/bin/shelvix-lab-library

instance_dir() { echo "$dir/servers/$1"; }

write_conf() {  # ADDR
  local d
  d=$(instance_dir "$1")
  mkdir -p "$d"/{private,lock,state,cache,pid,ncalrpc,binddns,tmp}
  # IPC$ lives in smbd's temporary folder, which $user must be able to enter.
  chmod 755 "$dir/servers" "$d" "$d/tmp"
  cat >"$d/smb.conf" <<EOF
[global]
  server role = standalone server
  smb ports = 445
  interfaces = $1
  bind interfaces only = yes
  disable netbios = yes
  rpc start on demand helpers = no
  server min protocol = SMB2_02
  map to guest = Never
  passdb backend = tdbsam:$dir/passdb.tdb
  private dir = $d/private
  lock directory = $d/lock
  state directory = $d/state
  cache directory = $d/cache
  pid directory = $d/pid
  ncalrpc dir = $d/ncalrpc
  binddns dir = $d/binddns
  logging = file
  log file = $d/log
  log level = 1
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
[books]
  path = $share
  read only = yes
  valid users = $user
[books-rw]
  path = $share
  read only = no
  valid users = $writer
EOF
}

listening() {  # ADDR
  (exec 3<>"/dev/tcp/$1/445") 2>/dev/null
}

server_pid() {  # ADDR
  cat "$(instance_dir "$1")/smbd.pid" 2>/dev/null || true
}

children() {  # PID: the processes smbd forked
  local p
  for p in /proc/[0-9]*; do
    if [ "$(awk '{print $4}' "$p/stat" 2>/dev/null)" = "$1" ]; then echo "${p#/proc/}"; fi
  done
}

up() {  # ADDR
  local d i
  d=$(instance_dir "$1")
  write_conf "$1"
  # smbd binds only to addresses an interface carries.
  [ -n "$(ip -o addr show dev lo to "$1")" ] || ip addr add "$1/32" dev lo
  # Its own temporary folder: a server a test starts would otherwise take the test's private one.
  TMPDIR=$d/tmp smbd --foreground -s "$d/smb.conf" </dev/null >>"$d/out" 2>&1 &
  echo $! >"$d/smbd.pid"
  for ((i = 0; i < 100; i++)); do
    listening "$1" && return 0
    sleep 0.05
  done
  echo "smbd on $1 did not start; see $d/log" >&2
  return 1
}

down() {  # ADDR
  local pid pids i p alive
  pid=$(server_pid "$1")
  [ -n "$pid" ] || return 0
  pids="$pid $(children "$pid")"
  # shellcheck disable=SC2086
  kill -CONT $pids 2>/dev/null || true
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    alive=
    for p in $pids; do [ -e "/proc/$p" ] && [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" != Z ] && alive=1; done
    [ -z "$alive" ] && break
    sleep 0.05
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  rm -f "$(instance_dir "$1")/smbd.pid"
}

fill_share() {
  mkdir -p "$share/folder" "$share/odd"
  head -c 100000000 /dev/urandom >"$share/big.bin"
  head -c 1048576 /dev/urandom >"$share/1mib.bin"
  head -c 1048577 /dev/urandom >"$share/1mib-plus-1.bin"
  head -c 3145729 /dev/urandom >"$share/3mib-plus-1.bin"
  : >"$share/empty.bin"
  echo "held open by another client in a sharing test" >"$share/locked-1.bin"
  echo "held open by another client in the other sharing test" >"$share/locked-2.bin"
  echo "percent file" >"$share/odd/%41.txt"
  echo "plain A" >"$share/odd/A.txt"
  echo "spaces and marks" >"$share/odd/a b#;ü+.txt"
  echo "inside a folder" >"$share/folder/inner.txt"
  "$library_tool" "$share/Calibre Library"
  chmod -R a+rX "$share"
}

add_smb_user() {  # USER PASSWORD
  printf '%s\n%s\n' "$2" "$2" |
    smbpasswd -c "$(instance_dir 127.0.0.1)/smb.conf" -s -a "$1" >"$dir/smbpasswd.log" 2>&1 ||
    { cat "$dir/smbpasswd.log" >&2; return 1; }
}

start() {
  if [ ! -x "$library_tool" ]; then
    echo "smb.sh: $library_tool is missing: build first (bash scripts/build.sh)" >&2
    return 1
  fi
  mkdir -p "$dir"
  # smbd serves the share as $user, who must get through the lab folder to it.
  chmod 711 "$SHELVIX_LAB_DIR"
  chmod 755 "$dir"
  echo "$user:x:4242:65534:Shelvix lab:/nonexistent:/usr/sbin/nologin" >>/etc/passwd
  echo "$writer:x:4243:65534:Shelvix lab writer:/nonexistent:/usr/sbin/nologin" >>/etc/passwd
  write_conf 127.0.0.1
  add_smb_user "$user" "$pass"
  add_smb_user "$writer" "$writer_pass"
  fill_share
  up 127.0.0.1
  cat >"$SHELVIX_LAB_DIR/smb.env" <<EOF
SHELVIX_SMB_HOST=127.0.0.1
SHELVIX_SMB_SHARE=books
SHELVIX_SMB_USER=$user
SHELVIX_SMB_PASS=$pass
SHELVIX_SMB_DIR=$share
SHELVIX_SMB_CTL=$here/smb.sh
SHELVIX_SMB_WRITER_SHARE=books-rw
SHELVIX_SMB_WRITER_USER=$writer
SHELVIX_SMB_WRITER_PASS=$writer_pass
EOF
}

stop() {
  local d
  for d in "$dir"/servers/*; do
    [ -d "$d" ] && down "$(basename "$d")"
  done
  return 0
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  up) up "${2:?address}" ;;
  down) down "${2:?address}" ;;
  *)
    echo "usage: smb.sh start|stop|up ADDR|down ADDR" >&2
    exit 2
    ;;
esac
