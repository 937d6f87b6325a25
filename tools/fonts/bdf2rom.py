#!/usr/bin/env python3
"""Turns a BDF font (from otf2bdf) into a ROM font table: 256 glyphs in code page 437 order,
one byte per row, rows top to bottom, bit 7 the leftmost pixel.

    otf2bdf -r 72 -p 8  Px_IBM_BIOS.ttf > 8x8.bdf      # 8 rows
    otf2bdf -r 72 -p 16 Px_IBM_EGA8.ttf > 8x14.bdf     # 14 rows (100 font units per pixel)
    otf2bdf -r 72 -p 16 Px_IBM_VGA8.ttf > 8x16.bdf     # 16 rows
    bdf2rom.py 8x8.bdf 8 > font8x8.bin

The build does not run this; its output is committed (see src/video/bios/fonts.cpp).
"""
import sys

# Code points 01h-1Fh and 7Fh show as these glyphs on the PC; 80h-FFh follow code page 437.
LOW = ("\u0000\u263a\u263b\u2665\u2666\u2663\u2660\u2022\u25d8\u25cb\u25d9\u2642\u2640\u266a\u266b\u263c"
       "\u25ba\u25c4\u2195\u203c\u00b6\u00a7\u25ac\u21a8\u2191\u2193\u2192\u2190\u221f\u2194\u25b2\u25bc")


def cp437_unicode(code):
    if code < 0x20:
        return ord(LOW[code])
    if code == 0x7F:
        return 0x2302
    if code < 0x80:
        return code
    return ord(bytes([code]).decode("cp437"))


def read_bdf(path):
    glyphs, ascent = {}, None
    with open(path, encoding="latin-1") as f:
        lines = iter(f.read().splitlines())
    for line in lines:
        if line.startswith("FONT_ASCENT"):
            ascent = int(line.split()[1])
        elif line.startswith("STARTCHAR"):
            enc, bbx, rows = None, None, []
            for line in lines:
                if line.startswith("ENCODING"):
                    enc = int(line.split()[1])
                elif line.startswith("BBX"):
                    bbx = [int(v) for v in line.split()[1:]]
                elif line == "BITMAP":
                    for line in lines:
                        if line == "ENDCHAR":
                            break
                        rows.append(line)
                    break
            glyphs[enc] = (bbx, rows)
    if ascent is None:
        sys.exit(f"{path}: no FONT_ASCENT")
    return glyphs, ascent


def cell(glyph, ascent, height):
    out = [0] * height
    if glyph is None:
        return out
    (w, h, xoff, yoff), rows = glyph
    top = ascent - (yoff + h)
    for i, hexrow in enumerate(rows):
        y = top + i
        if not 0 <= y < height:
            continue
        bits = int(hexrow, 16)
        nbits = len(hexrow) * 4
        for col in range(w):
            if bits >> (nbits - 1 - col) & 1:
                x = xoff + col
                if 0 <= x < 8:
                    out[y] |= 0x80 >> x
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: bdf2rom.py FONT.bdf ROWS > table.bin")
    glyphs, ascent = read_bdf(sys.argv[1])
    height = int(sys.argv[2])
    table = bytearray()
    for code in range(256):
        cp = cp437_unicode(code)
        if code and cp not in glyphs:
            sys.exit(f"glyph U+{cp:04X} for {code:02X}h missing")
        table += bytes(cell(glyphs.get(cp), ascent, height))
    sys.stdout.buffer.write(table)


if __name__ == "__main__":
    main()
