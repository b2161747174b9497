#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git ca-certificates
  # core
  libsqlite3-dev libssl-dev libssh-dev libsmbclient-dev libvips-dev libarchive-dev
  libre2-dev libicu-dev nlohmann-json3-dev libasio-dev
  # core: the named entities of HTML in a book's description
  libxml2-dev
  # front end
  qt6-base-dev qtkeychain-qt6-dev fonts-dejavu-core
  # front end: the streaming reader of the core's large replies (header-only)
  rapidjson-dev
  # front end: the emoji glyphs of the toolbar and of buttons such as "📖 Read on Kobo"
  fonts-noto-color-emoji
  # tests: GoogleTest, Qt under a virtual display
  libgtest-dev libgmock-dev xvfb xauth
  # tests: the lab's SMB server and the fake Kobo
  samba smbclient openssh-server openssh-client busybox-static iproute2 util-linux openssl
  # tests: Dropbear, the SSH server a real Kobo runs, as a second kind of fake Kobo (no service:
  # that is dropbear-run)
  dropbear-bin
  # tests: a second SMB client that holds a file open against all others (sharing violations)
  python3-samba
  # tests: a real secret store for the password key
  gnome-keyring dbus dbus-x11 libsecret-tools
  # tests (correctness): the device's shell files checked as POSIX sh
  shellcheck
  # tests: a filesystem whose file times keep whole seconds (mkfs.ext4 with 128-byte inodes),
  # loop-mounted in the lab (mount, losetup)
  e2fsprogs mount
  # benchmarks: the reference tools the figures are measured against
  sqlite3 libvips-tools
  # benchmarks: a password login for the plain ssh the Kobo open and copy are measured against
  sshpass
)

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh must run as root (it installs packages with apt-get)" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
