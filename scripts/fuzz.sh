#!/usr/bin/env bash
# Builds the EPUB fuzz target with clang into build-fuzz/ and runs it for SECONDS (default 60)
# from a few generated seed archives. Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz
corpus=build-fuzz/corpus
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import sys, zipfile
opf = '<package><metadata><meta name="cover" content="c"/></metadata><manifest>' \
      '<item id="c" href="img/cover.jpg" media-type="image/jpeg"/><item href="t.xhtml" id="t"/></manifest></package>'
container = '<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>'
for name, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED),
                     ("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)):
    with zipfile.ZipFile(f"{sys.argv[1]}/{name}.epub", "w", method) as z:
        z.writestr("mimetype", "application/epub+zip", zipfile.ZIP_STORED)
        z.writestr("META-INF/container.xml", container)
        z.writestr("OEBPS/content.opf", opf)
        z.writestr("OEBPS/img/cover.jpg", b"\xff\xd8\xff\xe0 cover")
open(f"{sys.argv[1]}/package.opf", "w").write(opf)
PY
# The LZMA and XZ decoders reserve the dictionary an entry declares (up to 4 GiB) without
# touching it; only what is written counts, and that stops at the entry limit.
exec build-fuzz/epub_fuzz -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -malloc_limit_mb=4400 "$corpus"
