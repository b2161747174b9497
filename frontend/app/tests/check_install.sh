#!/usr/bin/env bash
# check_install.sh BUILD_DIR: installs into a temporary root and checks that the installed
# program starts its self-test from there (the private core library found through its RPATH,
# not the build tree), that the SMB helper sits beside that library, and that the desktop
# entry names an installed icon.
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix=/opt/shelvix-test
DESTDIR=$root cmake --install "$build" --prefix "$prefix" >/dev/null
top=$root$prefix
program=$top/bin/marvek-shelvix
lib=$(find "$top" -name 'libshelvix_ffi.so.0' | head -n 1)
[ -x "$program" ] || { echo "no installed program"; exit 1; }
[ -n "$lib" ] || { echo "no installed core library"; exit 1; }
[ -x "$(dirname "$lib")/shelvix-smb-helper" ] || { echo "the SMB helper is not beside $lib"; exit 1; }
# The build tree must play no part: move it out of sight of the loader by running from the root.
if readelf -d "$program" | grep -q "$build"; then echo "the installed program points into the build tree"; exit 1; fi
out=$(cd / && env -u LD_LIBRARY_PATH "$program" --selftest)
[ "$out" = '{"version":"0.1.0"}' ] || { echo "installed self-test said: $out"; exit 1; }
resolved=$(env -u LD_LIBRARY_PATH ldd "$program" | awk '/libshelvix_ffi/ {print $3}')
[ "$(readlink -f "$resolved")" = "$(readlink -f "$lib")" ] || { echo "resolved $resolved, not $lib"; exit 1; }
desktop=$top/share/applications/com.marvek.shelvix.desktop
grep -qx 'Exec=marvek-shelvix' "$desktop"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "$top/share/icons/hicolor/scalable/apps/$icon.svg" ] || { echo "no icon $icon"; exit 1; }
echo "installed tree ok: $(cd "$top" && find . -type f | sort | tr '\n' ' ')"
