#!/usr/bin/env bash
# Configures and builds everything into build/ (RelWithDebInfo, Ninja).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${SHELVIX_BUILD_TYPE:-RelWithDebInfo}"
cmake --build build
