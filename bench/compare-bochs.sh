#!/bin/bash
# Side-by-side speed of the normal core and Debian's bochs package on the shipped workload.
# Bochs boots the same boot sector from a floppy image with its clock unsynchronised (no speed
# throttle); its start-up (BIOS self-test, boot) is measured with a one-iteration build of the
# workload and subtracted. Needs bochs, bochsbios and bochs-sdl; not part of make bench.
set -euo pipefail
BUILD=${BUILD:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(dirname "$0")
nasm -f bin -o "$work/full.bin" "$here/workload.asm"
nasm -f bin -DOUTER=1 -o "$work/short.bin" "$here/workload.asm"
for img in full short; do
    dd if=/dev/zero of="$work/$img.img" bs=512 count=2880 status=none
    dd if="$work/$img.bin" of="$work/$img.img" conv=notrunc status=none
    cat > "$work/$img.rc" <<RC
megs: 16
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/bochs/VGABIOS-lgpl-latest
floppya: 1_44=$work/$img.img, status=inserted
boot: floppy
display_library: sdl2
log: /dev/null
clock: sync=none, time0=local
sound: driver=dummy
speaker: enabled=0
RC
done
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
run_bochs() {   # seconds of one run; the workload ends through bochs's shutdown port
    local t0 t1
    t0=$(date +%s.%N)
    printf 'c\n' | bochs -q -f "$work/$1.rc" >/dev/null 2>&1 || true
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc -l
}
full=64524019   # budget of the full workload (see workload.asm)
short=$((7 + 32262 + 12))
for round in 1 2 3; do
    "$BUILD/bench/velmor-bench" "$work/full.bin" --core normal
    tf=$(run_bochs full)
    ts=$(run_bochs short)
    printf 'bochs: %.3f s full, %.3f s start-up run, %.1f million instructions per second\n' \
        "$tf" "$ts" "$(echo "($full - $short) / ($tf - $ts) / 1000000" | bc -l)"
done
