#!/usr/bin/env python3
"""Builds the three built-in keyboard libraries (KCF format) from xkb-data's symbols files.

    apt-get install xkb-data x11proto-dev locales
    tools/keyboard/xkb2kcf.py > src/doskernel/keyboard_layout_data.cpp

Each identifier is a layout (and variant) of XKB; levels 1 and 2 become planes 0 and 1, level 3
a plane needing right Alt without Shift, level 4 one needing right Alt and Shift. Non-Latin
layouts keep the US letters in planes 0 and 1 and put their own script in two planes that need
Scroll Lock. Dead keys become commands 200 + n with their diacritics composed within each code
page. The build does not run this; its output is committed.
"""
import os
import re
import sys
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_cpi import c_array, unicode_of  # noqa: E402

XKB = "/usr/share/X11/xkb"
KEYSYMDEF = "/usr/include/X11/keysymdef.h"

# identifier (first, then the further ones of the same entry), XKB layout, variant, non-Latin,
# code pages (the first that a built-in font covers comes first; the rest need a user's CPI).
# A language XKB lacks takes the nearest layout, named in the comment.
WEST = [858, 850, 437]
LATIN2 = [852]
CYRILLIC = [866, 808, 855, 872]
US_ONLY = ("us", "", False, [437])   # no code page of the language can be mapped
LIBRARIES = [
    [  # library 1
        (["BE"], "be", "", False, WEST),
        (["BR"], "br", "", False, [858, 850, 860]),
        (["CF", "CA"], "ca", "fr", False, [858, 850, 863]),
        (["CZ"], "cz", "", False, LATIN2),
        (["DK"], "dk", "", False, [858, 850, 865]),
        (["DV", "USDV"], "us", "dvorak", False, [437, 850, 858]),
        (["FR"], "fr", "", False, WEST),
        (["GR", "DE"], "de", "", False, WEST),
        (["HU"], "hu", "", False, LATIN2),
        (["IT"], "it", "", False, WEST),
        (["JP", "JP106"], "jp", "", False, [437]),
        (["LA"], "latam", "", False, WEST),
        (["LH", "USDVL"], "us", "dvorak-l", False, [437, 850, 858]),
        (["NL"], "nl", "", False, WEST),
        (["NO"], "no", "", False, [858, 850, 865]),
        (["PL"], "pl", "", False, LATIN2),
        (["PO"], "pt", "", False, [858, 850, 860]),
        (["RH", "USDVR"], "us", "dvorak-r", False, [437, 850, 858]),
        (["SF"], "ch", "fr", False, WEST),
        (["SG", "SD"], "ch", "de", False, WEST),
        (["SK"], "sk", "", False, LATIN2),
        (["SP", "ES"], "es", "", False, WEST),
        (["SU", "FI", "SV"], "fi", "", False, WEST),
        (["UK"], "gb", "", False, WEST),
        (["US"], "us", "", False, [437, 850, 858]),
        (["YU", "BA", "HR", "SI"], "hr", "", False, LATIN2),
    ],
    [  # library 2
        (["BG"], "bg", "", True, CYRILLIC),
        (["CE"], "ru", "", True, CYRILLIC),   # Chechen: XKB has none; Russian
        (["GK", "EL"], "gr", "", True, [869, 737, 851]),
        (["IS"], "is", "", False, [858, 850, 861]),
        (["RO"], "ro", "", False, LATIN2),
        (["RU"], "ru", "", True, CYRILLIC),
        (["RX"], "ru", "typewriter", True, CYRILLIC),   # extended Russian: the typewriter layout
        (["TR"], "tr", "", False, [857, 853]),
        (["TT"], "ru", "tt", True, CYRILLIC),
        (["YC", "SR"], "rs", "", True, [855, 872, 866, 808]),
    ],
    [  # library 3
        (["AZ"], "az", "", False, [857]),   # its own pages unmappable; Turkish holds most letters
        (["BL", "BY"], "by", "", True, CYRILLIC),
        (["BN"], "fr", "", False, WEST),   # Benin: XKB has none; French
        (["ET", "EE"], "ee", "", False, [775]),
        (["FO"], "fo", "", False, [858, 850, 861]),
        (["HY"], *US_ONLY),
        (["KA"], *US_ONLY),
        (["KK"], "kz", "", True, CYRILLIC),
        (["KY"], "kg", "", True, CYRILLIC),
        (["LT"], "lt", "", False, [775]),
        (["LV"], "lv", "", False, [775]),
        (["MK"], "mk", "", True, [855, 872, 866, 808]),
        (["MN", "MO"], "mn", "", True, CYRILLIC),
        (["MT", "ML"], "mt", "", False, [853, 850]),
        (["NE"], "fr", "", False, WEST),   # Niger: XKB has none; French
        (["NG"], "ng", "", False, WEST),
        (["PH"], "ph", "", False, WEST),
        (["SQ"], "al", "", False, [852, 858, 850]),
        (["TJ"], "tj", "", True, CYRILLIC),
        (["TM"], "tm", "", False, [852, 857]),
        (["UR", "UA"], "ua", "", True, CYRILLIC + [1125]),
        (["UX"], "us", "intl", False, [437, 850, 858]),
        (["UZ"], "uz", "", True, CYRILLIC),
        (["VI"], *US_ONLY),
    ],
]

_DEAD = {  # dead key: spacing form, ASCII stand-in, combining mark
    "acute": ("\u00b4", "'", "\u0301"), "grave": ("`", "`", "\u0300"),
    "circumflex": ("^", "^", "\u0302"), "tilde": ("~", "~", "\u0303"),
    "diaeresis": ("\u00a8", '"', "\u0308"), "abovering": ("\u02da", "", "\u030a"),
    "cedilla": ("\u00b8", ",", "\u0327"), "caron": ("\u02c7", "", "\u030c"),
    "breve": ("\u02d8", "", "\u0306"), "doubleacute": ("\u02dd", "", "\u030b"),
    "ogonek": ("\u02db", "", "\u0328"), "abovedot": ("\u02d9", "", "\u0307"),
    "macron": ("\u00af", "", "\u0304"),
}

# 00h-1Fh and 7Fh are the same in every code page; only 20h-7Eh and 80h-FFh are mapped.
def charmap(cp):
    table = {b: chr(u) for b, u in unicode_of(cp).items() if u is not None}
    for b in range(0x20, 0x7F):
        table[b] = chr(b)
    return {ch: b for b, ch in sorted(table.items(), reverse=True)}


def keysyms():
    names = {}
    for line in open(KEYSYMDEF, encoding="latin-1"):
        m = re.match(r"#define XK_(\w+)\s+0x[0-9a-fA-F]+\s*/\*[ (]*U\+([0-9A-F]{4,})", line)
        if m:
            names[m.group(1)] = chr(int(m.group(2), 16))
    return names


KEYSYMS = keysyms()


def symbol(name):
    """A character, ('dead', kind), or None."""
    if name.startswith("dead_"):
        return ("dead", name[5:]) if name[5:] in _DEAD else None
    if re.fullmatch(r"U[0-9A-Fa-f]{4,}", name):
        return chr(int(name[1:], 16))
    if re.fullmatch(r"0x100[0-9A-Fa-f]{4,}", name):
        return chr(int(name[5:], 16))
    if len(name) == 1:
        return name
    if re.fullmatch(r"[0-9]", name):
        return name
    return KEYSYMS.get(name)


def keycodes():
    codes = {}
    text = open(f"{XKB}/keycodes/evdev").read()
    for m in re.finditer(r"<(\w+)>\s*=\s*(\d+)\s*;", text):
        codes[m.group(1)] = int(m.group(2)) - 8
    for m in re.finditer(r"alias\s*<(\w+)>\s*=\s*<(\w+)>\s*;", text):
        if m.group(2) in codes:
            codes[m.group(1)] = codes[m.group(2)]
    return codes


KEYCODES = keycodes()
USED_FILES = set()


def blocks(name):
    text = re.sub(r"//[^\n]*", "", open(f"{XKB}/symbols/{name}", encoding="utf-8").read())
    out, default = {}, None
    for m in re.finditer(r'((?:\w+\s+)*)xkb_symbols\s+"([^"]+)"\s*\{', text):
        depth, i = 1, m.end()
        while depth:
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        out[m.group(2)] = text[m.end():i - 1]
        if default is None or "default" in m.group(1).split():
            default = m.group(2)
    return out, default


def layout(name, variant, keys=None):
    """Scan code -> list of level symbols, includes resolved."""
    keys = {} if keys is None else keys
    USED_FILES.add(name)
    body, default = blocks(name)
    text = body[variant or default]
    for m in re.finditer(r'include\s+"([^"]+)"|key\s*<(\w+)>\s*\{([^}]*)\}', text):
        if m.group(1):
            for part in re.split(r"[+|]", m.group(1)):
                pm = re.fullmatch(r"(\w[\w-]*)(?:\(([^)]*)\))?(?::\d)?", part)
                if pm:
                    layout(pm.group(1), pm.group(2) or "", keys)
            continue
        code = KEYCODES.get(m.group(2))
        if code is None or code < 1 or code > 0x58 or 0x47 <= code <= 0x53:
            continue   # keypad and keys beyond the first 88 stay the BIOS's
        text = re.sub(r'type(\[\w+\])?\s*=\s*"[^"]*"\s*,?', "", m.group(3))
        text = re.sub(r"actions\[\w+\]\s*=\s*\[[^\]]*\]", "", text)
        sm = re.search(r"\[([^\]]*)\]", re.sub(r"symbols\[\w+\]\s*=", "", text))
        if not sm:
            continue
        levels = [s.strip() for s in sm.group(1).split(",")]
        old = keys.get(code, [])
        old = old + [None] * (len(levels) - len(old))
        # NoSymbol and "any" keep what an included file gave the level
        new = [old[i] if s in ("NoSymbol", "any") else symbol(s) for i, s in enumerate(levels)]
        keys[code] = new + old[len(new):]
    return keys


def dead_char(kind, cmap):
    spacing, ascii_, _ = _DEAD[kind]
    for ch in (spacing, ascii_):
        if ch and ch in cmap:
            return cmap[ch]
    return None


def diacritic(kind, cmap):
    dead = dead_char(kind, cmap)
    pairs = []
    for base in "aeiouyAEIOUYcCnNsSzZgGrRlLdDtTkKhHjJwW":
        ch = unicodedata.normalize("NFC", base + _DEAD[kind][2])
        if len(ch) == 1 and ch in cmap:
            pairs.append((ord(base), cmap[ch]))
    pairs.append((0x20, dead))
    return dead, pairs


def key_values(levels, cp, cmap, deads):
    """Plane values of one key in one code page, and the command mask."""
    values, mask = [], 0
    for i, s in enumerate(levels):
        v = 0
        if isinstance(s, tuple):
            if s[1] in deads:
                v = 200 + deads.index(s[1])
                mask |= 1 << i
        elif s is not None and s in cmap and cmap[s] != 0:
            v = cmap[s]
        values.append(v)
    return values, mask


def entry_bytes(code, values, mask, caps):
    while values and values[-1] == 0:
        values = values[:-1]
    if not values:
        return b""
    values = values[:8]
    return bytes([code, (len(values) - 1) | (0x40 if caps else 0), mask & 0xFF]) + bytes(values)


def planes_of(keys, native):
    """Scan code -> 8 level symbols in plane order."""
    out = {}
    if native:
        us = layout("us", "")
    for code, lv in keys.items():
        lv = (lv + [None] * 4)[:4]
        if native:
            u = (us.get(code, []) + [None] * 2)[:2]
            out[code] = u + [None, None] + lv[:2]
        else:
            out[code] = lv
    return out


def build_entry(idents, xkb, variant, native, cps):
    keys = planes_of(layout(xkb, variant), native)
    ident = b"".join((0).to_bytes(2, "little") + i.encode() + b"," for i in idents)[:-1]
    deads = sorted({s[1] for lv in keys.values() for s in lv if isinstance(s, tuple)})
    maps = {cp: charmap(cp) for cp in cps}
    per_cp = {}
    for cp in cps:
        cmap = maps[cp]
        usable = [d for d in deads if dead_char(d, cmap) is not None]
        table = {}
        for code, lv in sorted(keys.items()):
            values, mask = key_values(lv, cp, cmap, usable)
            caps = False
            for lo, hi in ((0, 1), (4, 5)) if native else ((0, 1),):
                a, b = lv[lo], lv[hi]
                if isinstance(a, str) and isinstance(b, str) and a.isalpha() and a != b and a.upper() == b:
                    caps = caps or lo == 0
            table[code] = (values, mask, caps)
        dia = b""
        for d in usable:
            dead, pairs = diacritic(d, cmap)
            dia += bytes([dead, len(pairs)]) + b"".join(bytes(p) for p in pairs)
        per_cp[cp] = (table, dia + b"\0")
    shared = {c: per_cp[cps[0]][0][c] for c in per_cp[cps[0]][0]
              if all(per_cp[cp][0][c] == per_cp[cps[0]][0][c] for cp in cps)}
    subs = [(0, b"".join(entry_bytes(c, *v) for c, v in sorted(shared.items())) + b"\0", b"")]
    for cp in cps:
        table, dia = per_cp[cp]
        rest = b"".join(entry_bytes(c, *v) for c, v in sorted(table.items()) if c not in shared)
        subs.append((cp, rest + b"\0", dia))
    if native:
        planes = [(0x0800, 0x4000, 0, 0), (0x4800, 0, 0, 0), (0x0010, 0x400C, 0, 0), (0x4010, 0x000C, 0, 0)]
    else:
        planes = [(0x0800, 0x4000, 0, 0), (0x4800, 0, 0, 0)]
    head_len = 20 + 8 * len(subs) + 8 * len(planes)
    header = bytearray([len(subs), len(planes)]) + bytes(18)
    tables, records = b"", b""
    for cp, kt, dia in subs:
        k_off = head_len + len(tables)
        tables += kt
        d_off = 0
        if dia:
            d_off = head_len + len(tables)
            tables += dia
        records += b"".join(x.to_bytes(2, "little") for x in (cp, k_off, d_off, 0))
    plane_bytes = b"".join(b"".join(x.to_bytes(2, "little") for x in p) for p in planes)
    body = bytes([len(ident)]) + ident + bytes(header) + records + plane_bytes + tables
    return (len(body) - 1).to_bytes(2, "little") + body


def library(n, entries):
    desc = f"Velmor keyboard library {n}".encode()
    return b"KCF" + bytes(3) + bytes([len(desc)]) + desc + b"".join(build_entry(*e) for e in entries)


def main():
    libs = [library(i + 1, e) for i, e in enumerate(LIBRARIES)]
    out = [
        "// The built-in keyboard libraries in KCF format. Generated by tools/keyboard/xkb2kcf.py from\n"
        "// xkb-data's symbols files; do not edit. Their copyright and licence notices are in\n"
        "// src/doskernel/KEYBOARD-LAYOUTS-COPYRIGHT.\n",
        '#include "doskernel/keyboard_layout_data.h"\n\n',
    ]
    for i, lib in enumerate(libs):
        out.append(c_array(f"KEYBLAYOUT_Library{i + 1}", lib))
    sys.stdout.write("".join(out).rstrip("\n") + "\n")
    sys.stderr.write("symbols files used: " + " ".join(sorted(USED_FILES)) + "\n")


if __name__ == "__main__":
    main()
