#!/usr/bin/env python3
"""The notices to ship beside the built-in layouts: xkb-data's copyright file, then the leading
comment of each symbols file used.   xkb_notices.py de fr ... > KEYBOARD-LAYOUTS-COPYRIGHT"""
import sys

print("The built-in keyboard layouts are converted from xkb-data's symbols files (XKB).")
print("The package's copyright file and the notices of the files used follow.\n")
print(open("/usr/share/doc/xkb-data/copyright", encoding="utf-8").read())
for name in sys.argv[1:]:
    lines = []
    for line in open(f"/usr/share/X11/xkb/symbols/{name}", encoding="utf-8"):
        if line.lstrip().startswith("//"):
            lines.append(line.rstrip())
        elif lines or line.strip():
            break
    print(f"==== symbols/{name} ====")
    print("\n".join(lines) if lines else "(no notice in the file)")
    print()
