#!/usr/bin/env bash
# Sets up, builds and runs every test. The tests run inside the lab (lab/lab.sh), where the
# test servers listen; widgets draw offscreen.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export QT_QPA_PLATFORM=offscreen
export SHELVIX_REQUIRE_LAB=1
exec bash lab/lab.sh ctest --test-dir build --output-on-failure --timeout 600 -j "$(nproc)" "$@"
