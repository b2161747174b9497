#!/usr/bin/env bash
# Builds the EPUB fuzz target with clang into build-fuzz/ and runs it for SECONDS (default 60)
# from a few generated seed archives. The test suite runs its replay form over the seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DSHELVIX_FUZZ=ON >/dev/null
cmake --build build-fuzz --target epub_fuzz
corpus=build-fuzz/corpus
python3 fuzz/make_seeds.py "$corpus"
# The LZMA and XZ decoders reserve the dictionary an entry declares (up to 4 GiB) without
# touching it; only what is written counts, and that stops at the entry limit.
exec build-fuzz/bin/epub_fuzz -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -malloc_limit_mb=4400 "$corpus"
