#!/usr/bin/env bash
# secret_store.sh keyring|none PROGRAM [ARGS...]
# Runs a test program with a private secret store: "keyring" starts a private D-Bus session
# with a real gnome-keyring-daemon whose login keyring is unlocked for the test; "none" leaves
# the program without any session bus, as in a console or server session.
set -euo pipefail
mode=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The daemon keeps its keyrings under this HOME; the tests point their own HOME elsewhere.
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config \
  XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# Without a display no unlock prompt can appear and wait for a user.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export SHELVIX_TEST_SECRET_STORE=$mode

case $mode in
  none)
    "$@"
    ;;
  keyring)
    # For a test that restarts the daemon: its password and its HOME.
    export SHELVIX_TEST_KEYRING_PASSWORD=shelvix-test-keyring SHELVIX_TEST_KEYRING_HOME=$HOME
    dbus-run-session -- bash -c '
      printf %s "$SHELVIX_TEST_KEYRING_PASSWORD" |
        gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
      exec "$@"' bash "$@"
    ;;
  *)
    echo "secret_store.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
