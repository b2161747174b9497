#!/usr/bin/env python3
"""Writes the fuzz target's seed inputs into the folder given: small EPUBs in each ZIP method
the reader supports, a package document, and a few broken archives."""
import os
import sys
import zipfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
opf = ('<package><metadata><meta name="cover" content="c"/></metadata><manifest>'
       '<item id="c" href="img/cover.jpg" media-type="image/jpeg"/><item href="t.xhtml" id="t"/></manifest></package>')
container = '<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>'
for name, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED),
                     ("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)):
    path = os.path.join(out, f"{name}.epub")
    with zipfile.ZipFile(path, "w", method) as z:
        z.writestr("mimetype", "application/epub+zip", zipfile.ZIP_STORED)
        z.writestr("META-INF/container.xml", container)
        z.writestr("OEBPS/content.opf", opf)
        z.writestr("OEBPS/img/cover.jpg", b"\xff\xd8\xff\xe0 cover")
with open(os.path.join(out, "package.opf"), "w") as f:
    f.write(opf)
whole = open(os.path.join(out, "deflated.epub"), "rb").read()
with open(os.path.join(out, "cut.epub"), "wb") as f:
    f.write(whole[: len(whole) // 2])
with open(os.path.join(out, "empty"), "wb") as f:
    pass
with open(os.path.join(out, "not-utf8.opf"), "wb") as f:
    f.write(b"<package>\xff\xfe<manifest><item href='\xc3' id='c'/></manifest></package>")
