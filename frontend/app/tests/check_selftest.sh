#!/usr/bin/env bash
# check_selftest.sh pass PROGRAM | fail PROGRAM: runs the self-test and checks exactly what
# reaches stdout and stderr, and the exit code.
set -uo pipefail
mode=$1 program=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0

expect() {  # NAME WANT_RC WANT_STDOUT WANT_STDERR -- ARGS...
  local name=$1 want_rc=$2 want_out=$3 want_err=$4
  shift 5
  # No display and an empty home: the self-test must need neither.
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/config" \
    XDG_DATA_HOME="$dir/home/data" "$program" "$@" >"$dir/out" 2>"$dir/err"
  local rc=$?
  if [ "$rc" != "$want_rc" ] || [ "$(cat "$dir/out"; echo x)" != "${want_out}x" ] ||
     [ "$(cat "$dir/err"; echo x)" != "${want_err}x" ]; then
    echo "FAIL $name: rc=$rc stdout=[$(cat "$dir/out")] stderr=[$(cat "$dir/err")]"
    fails=$((fails + 1))
  else
    echo "ok   $name"
  fi
}

nl=$'\n'
case $mode in
  pass)
    expect alone 0 '{"version":"0.1.0"}' '' -- --selftest
    expect last-of-several 0 '{"version":"0.1.0"}' '' -- -x --SELFTEST --selftest
    expect first-of-several 0 '{"version":"0.1.0"}' '' -- --selftest --other
    # Nothing of the window run happened: no settings folder was made.
    if [ -e "$dir/home" ]; then echo "FAIL the self-test wrote into the home folder"; fails=$((fails + 1)); fi
    ;;
  fail)
    SHELVIX_BROKEN_VERSION='core out of order' expect error-envelope 1 '' "version failed: core out of order$nl" --
    SHELVIX_BROKEN_VERSION=null expect null-reply 1 '' "version failed: ffi returned null$nl" --
    ;;
esac
exit $((fails > 0))
