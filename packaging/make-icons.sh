#!/usr/bin/env bash
# Renders the icon files kept in this folder from ronavi.svg (rsvg-convert
# from librsvg2-bin). Run after changing the SVG; the build only copies.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
rsvg-convert -w 256 -h 256 ronavi.svg -o ronavi-icon-256.png
for s in 16 24 32 48 256; do rsvg-convert -w "$s" -h "$s" ronavi.svg -o "$tmp/$s.png"; done
# A Windows icon whose images are PNG-compressed (read since Windows Vista).
python3 - "$tmp" ronavi.ico <<'PY'
import struct, sys
src, out = sys.argv[1], sys.argv[2]
sizes = [16, 24, 32, 48, 256]
blobs = [open(f"{src}/{s}.png", "rb").read() for s in sizes]
head = struct.pack("<HHH", 0, 1, len(sizes))
offset = 6 + 16 * len(sizes)
dirs = b""
for s, b in zip(sizes, blobs):
    dirs += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(b), offset)
    offset += len(b)
open(out, "wb").write(head + dirs + b"".join(blobs))
PY
