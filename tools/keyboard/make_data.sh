#!/usr/bin/env bash
# Regenerates the built-in keyboard libraries and code-page files from Debian packages
# (apt-get install xkb-data x11proto-dev locales fonts-pc otf2bdf). The build runs none of this;
# its output is committed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$here/../../src/doskernel"
dir=/usr/share/fonts/pc
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

otf2bdf -r 72 -p 8 "$dir/Px_IBM_BIOS.ttf" -o "$tmp/8x8.bdf" || true    # exits 1 after writing
otf2bdf -r 72 -p 16 "$dir/Px_IBM_EGA8.ttf" -o "$tmp/8x14.bdf" || true
otf2bdf -r 72 -p 16 "$dir/Px_IBM_VGA8.ttf" -o "$tmp/8x16.bdf" || true
python3 "$here/make_cpi.py" "$tmp/8x16.bdf" "$tmp/8x14.bdf" "$tmp/8x8.bdf" >"$src/codepage_fonts_data.cpp"
python3 "$here/xkb2kcf.py" >"$src/keyboard_layout_data.cpp" 2>"$tmp/files"
cat "$tmp/files"
python3 "$here/xkb_notices.py" $(sed 's/.*: //' "$tmp/files") >"$src/KEYBOARD-LAYOUTS-COPYRIGHT"
echo "wrote $src/codepage_fonts_data.cpp $src/keyboard_layout_data.cpp $src/KEYBOARD-LAYOUTS-COPYRIGHT"
