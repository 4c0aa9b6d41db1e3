#!/usr/bin/env bash
# Renders each tray icon SVG into an ICO file of five PNG-compressed 32-bit images
# (16, 24, 32, 48 and 64 pixels square). Needs ImageMagick and python3.
set -euo pipefail
cd "$(dirname "$0")"
CONVERT=/usr/bin/convert
[ -x "$CONVERT" ] || CONVERT=convert
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for name in connected disconnected; do
  for s in 16 24 32 48 64; do
    "$CONVERT" -background none -density 384 "$name.svg" -resize "${s}x${s}" \
      -define png:color-type=6 "PNG32:$tmp/$name-$s.png"
  done
  python3 - "$tmp" "$name" <<'PY'
import struct, sys
tmp, name = sys.argv[1], sys.argv[2]
sizes = [16, 24, 32, 48, 64]
images = [open(f"{tmp}/{name}-{s}.png", "rb").read() for s in sizes]
out = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
for s, data in zip(sizes, images):
    out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
for data in images:
    out += data
open(f"{name}.ico", "wb").write(out)
PY
done
