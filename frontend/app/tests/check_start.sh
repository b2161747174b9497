#!/usr/bin/env bash
# check_start.sh PROGRAM: starts the program (offscreen, in a temporary home) over a settings
# file that is not settings, and checks that the start set it aside whole and said so in
# errors.log with both paths: the theme is read from the settings the store read, not from a
# read of its own before it that would take the file away unseen.
set -euo pipefail
program=$1
home=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
  XDG_RUNTIME_DIR=$home/run QT_QPA_PLATFORM=offscreen
unset APPDATA DBUS_SESSION_BUS_ADDRESS
mkdir -m 700 "$XDG_RUNTIME_DIR"
folder="$XDG_DATA_HOME/Marvek Software/Marvek Shelvix"
mkdir -p "$folder"
printf '{"KoboIps": ["10.0.0.5"],' >"$folder/settings.json"

"$program" &
pid=$!
for _ in $(seq 600); do
  grep -q 'moved to' "$folder/errors.log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { echo "the program ended"; exit 1; }
  sleep 0.1
done
line=$(grep '\[startup\].*moved to' "$folder/errors.log" || true)
[ -n "$line" ] || { echo "no startup line about the file: $(cat "$folder/errors.log" 2>/dev/null)"; exit 1; }
case $line in
  *"$folder/settings.json could not be read"*"moved to $folder/settings.json.broken "*) ;;
  *) echo "the line does not name both files: $line"; exit 1 ;;
esac
kept=$(cat "$folder/settings.json.broken")
[ "$kept" = '{"KoboIps": ["10.0.0.5"],' ] || { echo "the file was not kept whole: $kept"; exit 1; }
echo "set aside and said: $line"
