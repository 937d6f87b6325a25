#!/usr/bin/env bash
# Renders the ROM fonts' outlines (Debian's fonts-pc) to BDF files 8x8.bdf, 8x14.bdf and 8x16.bdf
# in the directory given; used by make_fonts.sh and tools/keyboard/make_data.sh.
set -euo pipefail
dir=/usr/share/fonts/pc
otf2bdf -r 72 -p 8 "$dir/Px_IBM_BIOS.ttf" -o "$1/8x8.bdf" || true    # exits 1 after writing
otf2bdf -r 72 -p 16 "$dir/Px_IBM_EGA8.ttf" -o "$1/8x14.bdf" || true
otf2bdf -r 72 -p 16 "$dir/Px_IBM_VGA8.ttf" -o "$1/8x16.bdf" || true
