#!/usr/bin/env bash
# Renders the bundle icons from icon.svg (run by hand when the artwork changes; the results are
# committed, so the build needs none of these tools). Debian packages: librsvg2-bin, imagemagick,
# python3.
set -euo pipefail
cd "$(dirname "$0")"
im=/usr/bin/convert
render() { rsvg-convert -w "$1" -h "$1" icon.svg | "$im" png:- -background '#2b4c9a' -alpha remove -alpha on -strip -define png:color-type=6 "png:$2"; }
render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
render 16 /tmp/qb-icon-16.png
render 48 /tmp/qb-icon-48.png
"$im" /tmp/qb-icon-16.png 32x32.png /tmp/qb-icon-48.png 128x128@2x.png -strip icon.ico
rm -f /tmp/qb-icon-16.png /tmp/qb-icon-48.png
# ICNS: the magic and total length, then one PNG per entry (ic07 128 px, ic08 256 px), each
# with its type and length; big-endian throughout.
python3 - <<'PY'
import struct
entries = [(b"ic07", open("128x128.png", "rb").read()), (b"ic08", open("128x128@2x.png", "rb").read())]
body = b"".join(t + struct.pack(">I", 8 + len(d)) + d for t, d in entries)
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", 8 + len(body)) + body)
PY
