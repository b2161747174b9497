#!/usr/bin/env bash
# Sets up, builds and starts the program. Without settings of the user's own it starts over a
# small demo library (generated, with covers and EPUBs) that lives in build/demo with settings,
# data and caches of its own; with the user's settings it uses them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

if [ -z "${QT_QPA_PLATFORM:-}" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Marvek Shelvix needs a desktop to draw on: neither DISPLAY nor WAYLAND_DISPLAY is set (start it from a graphical session)." >&2
  exit 1
fi

program=build/bin/marvek-shelvix
settings="${XDG_DATA_HOME:-${HOME:-}/.local/share}/Marvek Software/Marvek Shelvix/settings.json"
if [ -n "${APPDATA:-}" ] || [ -f "$settings" ]; then
  exec "$program" "$@"
fi

demo=$(pwd)/build/demo
if [ ! -f "$demo/library/metadata.db" ]; then
  rm -rf "$demo"
  build/bin/shelvix-lab-library "$demo/library"
fi
demo_settings="$demo/data/Marvek Software/Marvek Shelvix/settings.json"
if [ ! -f "$demo_settings" ]; then
  mkdir -p "$(dirname "$demo_settings")"
  dir=$(printf '%s' "$demo/library" | sed 's/\\/\\\\/g; s/"/\\"/g')
  printf '{\n  "LibrarySource": "local",\n  "LocalLibraryDir": "%s",\n  "CheckForUpdates": false\n}\n' "$dir" >"$demo_settings"
fi
echo "No settings of your own yet: showing the demo library in build/demo. For your own library, start $program and open File > Settings…" >&2
export XDG_DATA_HOME=$demo/data XDG_CONFIG_HOME=$demo/config XDG_CACHE_HOME=$demo/cache
exec "$program" "$@"
