#!/usr/bin/env bash
# Regenerates the built-in keyboard libraries and code-page files from Debian packages
# (apt-get install xkb-data x11proto-dev locales fonts-pc otf2bdf). The build runs none of this;
# its output is committed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$here/../../src/doskernel"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

"$here/../fonts/render_bdf.sh" "$tmp"
python3 "$here/make_cpi.py" "$tmp/8x16.bdf" "$tmp/8x14.bdf" "$tmp/8x8.bdf" >"$src/codepage_fonts_data.cpp"
python3 "$here/xkb2kcf.py" >"$src/keyboard_layout_data.cpp" 2>"$tmp/files"
cat "$tmp/files"
python3 "$here/xkb_notices.py" $(sed 's/.*: //' "$tmp/files") >"$src/KEYBOARD-LAYOUTS-COPYRIGHT"
echo "wrote $src/codepage_fonts_data.cpp $src/keyboard_layout_data.cpp $src/KEYBOARD-LAYOUTS-COPYRIGHT"
