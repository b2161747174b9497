#!/usr/bin/env bash
# The fake Kobo: OpenSSH's sshd on 127.0.0.1:22 (and 127.0.0.2:22, an address no other test
# uses, so a test can find its own connection in the log) that logs root in to a BusyBox
# tree chrooted on tmpfs, like the device's own shell. Beside it a device that never answers
# (a listener on 127.0.0.3:22 that accepts nothing and writes nothing) and, on 127.0.0.4:22,
# nothing at all. Runs only inside lab/lab.sh; everything it starts stops by pid.
#
# kobo.env gives the tests: KOBO_IP, KOBO_IP_ALONE, KOBO_SILENT_IP, KOBO_REFUSED_IP,
# KOBO_PASSWORD, KOBO_KEY_ED25519, KOBO_KEY_RSA (both authorized), KOBO_KEY_STRANGER (not
# authorized), KOBO_KEY_LOCKED (authorized but behind a pass phrase), KOBO_SSHD_LOG, KOBO_TREE.
set -euo pipefail
: "${SHELVIX_LAB_DIR:?run inside lab/lab.sh}"
dir=$SHELVIX_LAB_DIR/kobo
tree=/srv/kobo
password=kobo-lab-root

# Replaces root's line of a file that is bind-mounted (so it is rewritten in place). The new
# text is built in the lab's own folder: beside the file would be the machine's /etc.
set_root_line() {
  local file=$1 line=$2
  local rest staged
  rest=$(grep -v '^root:' "$file" || true)
  staged=$(mktemp "$SHELVIX_LAB_DIR/root-line.XXXXXX")
  printf '%s\n%s\n' "$line" "$rest" | sed '/^$/d' >"$staged"
  cat "$staged" >"$file"
  rm -f "$staged"
}

# --- Devices of the book-open tests --------------------------------------------------------
# More fake Kobos, each a tree of its own (the BusyBox tree bound again, with its own
# /mnt/onboard, /tmp and /proc) behind the same sshd on an address of its own, so that what one
# test puts on a device or takes away does not reach the others:
#   KOBO_OPEN_IP      KOReader at /mnt/onboard/.adds/koreader (books are placed by the tests)
#   KOBO_FALLBACK_IP  KOReader only at /mnt/onboard/koreader
#   KOBO_BARE_IP      no KOReader that can be run
#   KOBO_EMPTY_IP     no KOReader and no book, ever (tests must not write there)
#   KOBO_UNMOUNTED_IP /mnt/onboard is no mount point: the device's storage is not there
#                     (tests must not write there)
# Each launcher records the exact argument it was given in a file of its own,
# /tmp/koreader-launch.<pid> of its device, and ends. The first, the empty and the unmounted
# device are served by Dropbear as well (open_devices_dropbear).
open_device_addrs="127.0.0.51 127.0.0.52 127.0.0.53 127.0.0.54 127.0.0.57"

# A tree with its own /proc, /tmp and, unless "unmounted", a tmpfs of its own on /mnt/onboard.
open_device_tree() {
  local t=$1 storage=${2:-mounted}
  mkdir -p "$t"
  mount --bind "$tree" "$t"
  mount -t proc proc "$t/proc"
  mount --bind /dev/null "$t/dev/null"
  mount -t tmpfs -o mode=1777 tmpfs "$t/tmp"
  [ "$storage" = unmounted ] || mount -t tmpfs -o size=16m,mode=755 tmpfs "$t/mnt/onboard"
}

open_device_launcher() {
  mkdir -p "$(dirname "$1")"
  cat >"$1" <<'EOF'
#!/bin/sh
printf '%s' "$1" >"/tmp/koreader-launch.$$"
EOF
  chmod 755 "$1"
}

open_devices_start() {
  open_device_tree /srv/kobo-open
  open_device_tree /srv/kobo-fallback
  open_device_tree /srv/kobo-bare
  open_device_tree /srv/kobo-empty
  open_device_tree /srv/kobo-unmounted unmounted
  open_device_launcher /srv/kobo-open/mnt/onboard/.adds/koreader/koreader.sh
  open_device_launcher /srv/kobo-fallback/mnt/onboard/koreader/koreader.sh
  # A launcher that cannot be run is no launcher.
  mkdir -p /srv/kobo-bare/mnt/onboard/.adds/koreader
  printf '#!/bin/sh\n' >/srv/kobo-bare/mnt/onboard/.adds/koreader/koreader.sh
  chmod 644 /srv/kobo-bare/mnt/onboard/.adds/koreader/koreader.sh

  local conf=$dir/sshd_config a
  {
    for a in $open_device_addrs; do echo "ListenAddress $a:22"; done
    cat "$conf"
    printf 'Match LocalAddress 127.0.0.51\n  ChrootDirectory /srv/kobo-open\n'
    printf 'Match LocalAddress 127.0.0.52\n  ChrootDirectory /srv/kobo-fallback\n'
    printf 'Match LocalAddress 127.0.0.53\n  ChrootDirectory /srv/kobo-bare\n'
    printf 'Match LocalAddress 127.0.0.54\n  ChrootDirectory /srv/kobo-empty\n'
    printf 'Match LocalAddress 127.0.0.57\n  ChrootDirectory /srv/kobo-unmounted\n'
  } >"$conf.new"
  mv "$conf.new" "$conf"
}

# After sshd listens on 127.0.0.2: it binds in the order of its configuration, these first.
open_devices_ready() {
  grep -q 'listening on 127.0.0.57 port 22' "$dir/sshd.log" || { cat "$dir/sshd.log" >&2; exit 1; }
  cat >"$SHELVIX_LAB_DIR/kobo_open.env" <<EOF
KOBO_OPEN_IP=127.0.0.51
KOBO_OPEN_TREE=/srv/kobo-open
KOBO_FALLBACK_IP=127.0.0.52
KOBO_FALLBACK_TREE=/srv/kobo-fallback
KOBO_BARE_IP=127.0.0.53
KOBO_BARE_TREE=/srv/kobo-bare
KOBO_EMPTY_IP=127.0.0.54
KOBO_UNMOUNTED_IP=127.0.0.57
EOF
}

# After start_dropbear, which put Dropbear into the tree these are bound from: each gets the
# /dev/urandom Dropbear needs and a Dropbear of its own.
open_devices_dropbear() {
  local name t ip
  while read -r name t ip; do
    mount --bind /dev/urandom "$t/dev/urandom"
    dropbear_ctl "$name" "$t" "$ip"
  done <<EOF
open_dropbear /srv/kobo-open 127.0.0.71
empty_dropbear /srv/kobo-empty 127.0.0.74
unmounted_dropbear /srv/kobo-unmounted 127.0.0.77
EOF
  cat >>"$SHELVIX_LAB_DIR/kobo_open.env" <<EOF
KOBO_OPEN_DROPBEAR_IP=127.0.0.71
KOBO_EMPTY_DROPBEAR_IP=127.0.0.74
KOBO_UNMOUNTED_DROPBEAR_IP=127.0.0.77
EOF
}
# --- end of the devices of the book-open tests ---------------------------------------------

start() {
  mkdir -p "$dir/keys"

  # sshd insists on /run/sshd: the lab's /run becomes a tmpfs of its own that holds it, and
  # every entry of the machine's /run is bound back in (reached through a descriptor opened
  # before the tmpfs covers it), so nothing else in the lab misses one.
  exec 9</run
  mount -t tmpfs -o mode=755 tmpfs /run
  local entry name
  for entry in /proc/self/fd/9/* /proc/self/fd/9/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    if [ -L "$entry" ]; then
      cp -P "$entry" "/run/$name"
    else
      # (mount may have made /run/mount for its own records already)
      if [ -d "$entry" ]; then mkdir -p "/run/$name"; else touch "/run/$name"; fi
      mount --no-canonicalize --bind "$entry" "/run/$name"
    fi
  done
  exec 9<&-
  mkdir -m 755 /run/sshd
  # A chroot under /tmp is refused for its ownership: build the device on a tmpfs under /srv.
  mount -t tmpfs -o mode=755 tmpfs /srv
  mkdir -p "$tree"/{bin,sbin,usr/bin,usr/sbin,proc,dev,tmp,root,mnt/onboard}
  cp /bin/busybox "$tree/bin/busybox"
  local applet target up
  for applet in $(/bin/busybox --list-full); do
    target=$tree/$applet
    [ -e "$target" ] && continue
    up=$(dirname "$applet" | sed 's|[^/]*|..|g')
    ln -s "$up/bin/busybox" "$target"
  done
  # BusyBox has no nohup.
  rm -f "$tree/usr/bin/nohup"  # never write through an applet's link into busybox itself
  printf '#!/bin/sh\ntrap "" HUP; exec "$@"\n' >"$tree/usr/bin/nohup"
  chmod 755 "$tree/usr/bin/nohup"
  touch "$tree/dev/null"
  mount --bind /dev/null "$tree/dev/null"
  mount -t proc proc "$tree/proc"
  mount -t tmpfs -o mode=1777 tmpfs "$tree/tmp"
  mount -t tmpfs -o size=64m,mode=755 tmpfs "$tree/mnt/onboard"

  # The fake KOReader: like the real launcher it re-runs itself from a copy in /tmp; the copy
  # records the book it was given and starts a long-running process named reader.lua, which
  # takes books handed over through /tmp/koreader-handoff.
  local kodir=$tree/mnt/onboard/.adds/koreader
  mkdir -p "$kodir"
  cat >"$kodir/koreader.sh" <<'EOF'
#!/bin/sh
if [ "$0" != "/tmp/koreader.sh" ]; then
    cp "$0" /tmp/koreader.sh
    chmod +x /tmp/koreader.sh
    exec "/tmp/koreader.sh" "$@"
fi
printf '%s\n' "$1" >>/tmp/koreader-args
exec /mnt/onboard/.adds/koreader/reader.lua "$@"
EOF
  # The reader takes the hand-off file by a rename before it reads it: with two readers up, each
  # hand-off is still recorded once, in one write.
  cat >"$kodir/reader.lua" <<'EOF'
#!/bin/sh
while :; do
    if mv /tmp/koreader-handoff "/tmp/koreader-handoff.taken.$$" 2>/dev/null; then
        cat "/tmp/koreader-handoff.taken.$$" >>/tmp/koreader-args
        rm -f "/tmp/koreader-handoff.taken.$$"
    fi
    sleep 0.2
done
EOF
  chmod 755 "$kodir/koreader.sh" "$kodir/reader.lua"

  # root logs in with a password and a login shell BusyBox has; only the lab's copies change.
  set_root_line /etc/passwd "root:x:0:0:root:/root:/bin/sh"
  set_root_line /etc/shadow "root:$(openssl passwd -6 -salt kobolab "$password"):19000:0:99999:7:::"

  ssh-keygen -q -t ed25519 -N '' -C fake-kobo -f "$dir/host_ed25519"
  local k
  for k in ed25519 stranger locked; do
    ssh-keygen -q -t ed25519 -N '' -C "$k" -f "$dir/keys/$k"
  done
  ssh-keygen -q -t rsa -b 3072 -N '' -C rsa -f "$dir/keys/rsa"
  ssh-keygen -q -p -N 'lab pass phrase' -P '' -f "$dir/keys/locked" >/dev/null
  cat "$dir/keys/ed25519.pub" "$dir/keys/rsa.pub" "$dir/keys/locked.pub" >"$dir/authorized_keys"

  cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1:22
ListenAddress 127.0.0.2:22
HostKey $dir/host_ed25519
PidFile $dir/sshd.pid
PermitRootLogin yes
PasswordAuthentication yes
PubkeyAuthentication yes
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AuthorizedKeysFile $dir/authorized_keys
ChrootDirectory $tree
LogLevel VERBOSE
MaxStartups 200
MaxSessions 200
UseDNS no
EOF
  open_devices_start
  /usr/sbin/sshd -t -f "$dir/sshd_config"
  /usr/sbin/sshd -f "$dir/sshd_config" -D -e 2>>"$dir/sshd.log" &
  echo $! >"$dir/sshd.run.pid"

  # Accepts nothing and writes nothing: the kernel completes the handshakes, then silence.
  perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.3:22", Listen => 128, ReuseAddr => 1) or die "listen: $!";
    sleep' &
  echo $! >"$dir/silent.pid"

  local i
  for i in $(seq 100); do
    grep -q 'listening on 127.0.0.2 port 22' "$dir/sshd.log" 2>/dev/null && break
    sleep 0.05
  done
  grep -q 'listening on 127.0.0.2 port 22' "$dir/sshd.log" || { cat "$dir/sshd.log" >&2; exit 1; }
  open_devices_ready

  cat >"$SHELVIX_LAB_DIR/kobo.env" <<EOF
KOBO_IP=127.0.0.1
KOBO_IP_ALONE=127.0.0.2
KOBO_SILENT_IP=127.0.0.3
KOBO_REFUSED_IP=127.0.0.4
KOBO_PASSWORD=$password
KOBO_KEY_ED25519=$dir/keys/ed25519
KOBO_KEY_RSA=$dir/keys/rsa
KOBO_KEY_STRANGER=$dir/keys/stranger
KOBO_KEY_LOCKED=$dir/keys/locked
KOBO_SSHD_LOG=$dir/sshd.log
KOBO_TREE=$tree
EOF
}

stop() {
  local f
  for f in "$dir/sshd.run.pid" "$dir/silent.pid"; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
}

# ---- The spare Kobo ---------------------------------------------------------------------------
# A second device on 127.0.0.80:22 with its own sshd and BusyBox tree, for tests that change the
# device itself (its KOReader launcher, its free space, its sshd going away) and so must not share
# the main one. Its /mnt/onboard is a 24 MiB tmpfs (filling it gives a real "storage full") whose
# file system name is longer than 20 characters, which BusyBox's df puts on a line of its own.
# kobo.env adds: KOBO_SPARE_IP, KOBO_SPARE_TREE, KOBO_SPARE_LOG, KOBO_SPARE_CTL (a script:
# "stop" ends the spare's listener, leaving running sessions alone; "start" brings it back).
spare_tree=/srv/kobo-spare
spare_fs_name=kobo-onboard-storage-partition3

start_spare() {
  mkdir -p "$spare_tree"/{proc,dev,tmp,root,mnt/onboard}
  cp -a "$tree/bin" "$tree/sbin" "$tree/usr" "$spare_tree/"
  touch "$spare_tree/dev/null"
  mount --bind /dev/null "$spare_tree/dev/null"
  mount -t proc proc "$spare_tree/proc"
  mount -t tmpfs -o mode=1777 tmpfs "$spare_tree/tmp"
  mount -t tmpfs -o size=24m,mode=755 "$spare_fs_name" "$spare_tree/mnt/onboard"
  mkdir -p "$spare_tree/mnt/onboard/.adds"
  cp -a "$tree/mnt/onboard/.adds/koreader" "$spare_tree/mnt/onboard/.adds/"

  # Its own lines first: the main configuration may end in Match blocks.
  cat >"$dir/spare_sshd_config" <<EOF
ListenAddress 127.0.0.80:22
ChrootDirectory $spare_tree
PidFile $dir/spare_sshd.pid
EOF
  grep -v -e '^ListenAddress' -e '^ChrootDirectory' -e '^PidFile' "$dir/sshd_config" >>"$dir/spare_sshd_config"
  cat >"$dir/spare_ctl.sh" <<EOF
#!/usr/bin/env bash
# stop: ends the spare device's listener (sessions already open go on); start: brings it back.
set -euo pipefail
listening() { (exec 3<>/dev/tcp/127.0.0.80/22) 2>/dev/null; }
case "\${1:-}" in
  stop)
    [ -f "$dir/spare.run.pid" ] && kill "\$(cat "$dir/spare.run.pid")" 2>/dev/null || true
    rm -f "$dir/spare.run.pid"
    for i in \$(seq 100); do listening || exit 0; sleep 0.05; done
    exit 1 ;;
  start)
    # Detached from the caller's output, which a test runner waits on.
    /usr/sbin/sshd -f "$dir/spare_sshd_config" -D -e </dev/null >/dev/null 2>>"$dir/spare_sshd.log" &
    echo \$! >"$dir/spare.run.pid"
    for i in \$(seq 100); do listening && exit 0; sleep 0.05; done
    exit 1 ;;
  *) echo "usage: \$0 start|stop" >&2; exit 2 ;;
esac
EOF
  chmod 755 "$dir/spare_ctl.sh"
  /usr/sbin/sshd -t -f "$dir/spare_sshd_config"
  "$dir/spare_ctl.sh" start || { cat "$dir/spare_sshd.log" >&2; exit 1; }

  cat >>"$SHELVIX_LAB_DIR/kobo.env" <<EOF
KOBO_SPARE_IP=127.0.0.80
KOBO_SPARE_TREE=$spare_tree
KOBO_SPARE_LOG=$dir/spare_sshd.log
KOBO_SPARE_CTL=$dir/spare_ctl.sh
EOF
}

stop_spare() {
  [ -f "$dir/spare.run.pid" ] && kill "$(cat "$dir/spare.run.pid")" 2>/dev/null || true
}
# ---- End of the spare Kobo --------------------------------------------------------------------

# ---- The Dropbear devices ---------------------------------------------------------------------
# A real Kobo runs Dropbear, served from inside its own tree. So do these: each runs as
# `chroot TREE /usr/sbin/dropbear`, its users the tree's own /etc/passwd and /etc/shadow (root,
# with the lab's password and BusyBox's /bin/sh), its shell the tree's BusyBox, its binary and the
# libraries it loads copied in, /dev/urandom bound in. Its log is a file outside the tree.
#   127.0.0.91:22  the main tree, for benchmarks and tests that leave the device as it was
#   127.0.0.81:22  the spare tree, for tests that change the device (under the spare's lock)
# kobo_dropbear.env gives: KOBO_DROPBEAR_IP, KOBO_DROPBEAR_LOG, KOBO_SPARE_DROPBEAR_IP,
# KOBO_SPARE_DROPBEAR_LOG, KOBO_SPARE_DROPBEAR_CTL (a script like KOBO_SPARE_CTL).
dropbear_ip=127.0.0.91
spare_dropbear_ip=127.0.0.81

# After start_spare: its tree has only bin, sbin and usr of the main one, so each tree gets all
# of this itself.
dropbear_into_tree() {
  local t=$1 lib
  mkdir -p "$t"/{etc/dropbear,var/run}
  rm -f "$t/usr/sbin/dropbear"  # never write through an applet's link into busybox itself
  cp /usr/sbin/dropbear "$t/usr/sbin/dropbear"
  for lib in $(ldd /usr/sbin/dropbear | grep -o '/[^ ]*'); do
    mkdir -p "$t$(dirname "$lib")"
    cp -L "$lib" "$t$lib"
  done
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$t/etc/passwd"
  printf 'root:x:0:\n' >"$t/etc/group"
  printf 'root:%s:19000:0:99999:7:::\n' "$(openssl passwd -6 -salt kobolab "$password")" >"$t/etc/shadow"
  chmod 600 "$t/etc/shadow"
  touch "$t/dev/urandom"
  mount --bind /dev/urandom "$t/dev/urandom"
  dropbearkey -t ed25519 -f "$t/etc/dropbear/dropbear_ed25519_host_key" >/dev/null 2>&1
}

# A control script: "start" runs the tree's Dropbear on IP:22, "stop" ends its listener.
# Ending the listener (SIGTERM to its pid) leaves the sessions alone: Dropbear 2022.83 serves
# each connection in a child it re-executes in a session of its own, which outlives it.
dropbear_ctl() {
  local name=$1 t=$2 ip=$3
  cat >"$dir/$name.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
listening() { (exec 3<>/dev/tcp/$ip/22) 2>/dev/null; }
case "\${1:-}" in
  stop)
    [ -f "$dir/$name.pid" ] && kill "\$(cat "$dir/$name.pid")" 2>/dev/null || true
    rm -f "$dir/$name.pid"
    for i in \$(seq 100); do listening || exit 0; sleep 0.05; done
    exit 1 ;;
  start)
    # Detached from the caller's output, which a test runner waits on.
    chroot "$t" /usr/sbin/dropbear -F -E -p $ip:22 -r /etc/dropbear/dropbear_ed25519_host_key \\
      -P /var/run/$name.pid </dev/null >/dev/null 2>>"$dir/$name.log" &
    echo \$! >"$dir/$name.pid"
    for i in \$(seq 100); do listening && exit 0; sleep 0.05; done
    exit 1 ;;
  *) echo "usage: \$0 start|stop" >&2; exit 2 ;;
esac
EOF
  chmod 755 "$dir/$name.sh"
  "$dir/$name.sh" start || { cat "$dir/$name.log" >&2; exit 1; }
}

start_dropbear() {
  dropbear_into_tree "$tree"
  dropbear_into_tree "$spare_tree"
  dropbear_ctl dropbear "$tree" "$dropbear_ip"
  dropbear_ctl spare_dropbear "$spare_tree" "$spare_dropbear_ip"
  cat >"$SHELVIX_LAB_DIR/kobo_dropbear.env" <<EOF
KOBO_DROPBEAR_IP=$dropbear_ip
KOBO_DROPBEAR_LOG=$dir/dropbear.log
KOBO_SPARE_DROPBEAR_IP=$spare_dropbear_ip
KOBO_SPARE_DROPBEAR_LOG=$dir/spare_dropbear.log
KOBO_SPARE_DROPBEAR_CTL=$dir/spare_dropbear.sh
EOF
}

stop_dropbear() {
  local ctl
  for ctl in "$dir/dropbear.sh" "$dir/spare_dropbear.sh" "$dir"/{open,empty,unmounted}_dropbear.sh; do
    [ -x "$ctl" ] && "$ctl" stop || true
  done
}
# ---- End of the Dropbear devices --------------------------------------------------------------

case "${1:-}" in
  start) start; start_spare; start_dropbear; open_devices_dropbear ;;
  stop) stop_dropbear; stop_spare; stop ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
