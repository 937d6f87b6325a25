#!/usr/bin/env bash
# Host instructions per guest instruction of every interpreter core velmor-bench takes, counted
# with valgrind's callgrind on bench/anchor.asm (or the given workload source, which must take
# -DPASSES=n and store its count at offset 506 as anchor.asm does).
#
#   bench/callgrind.sh [BUILD_DIR] [WORKLOAD.asm]
#
# Each core runs a short and a long variant of the workload under callgrind; the difference of
# the two totals over the difference of the two guest counts leaves start-up and tear-down out.
# A REP instruction counts as one guest instruction per element, as velmor-bench counts.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
source=${2:-$here/anchor.asm}
bench=$build/bench/velmor-bench
short_passes=1000
long_passes=11000

command -v valgrind >/dev/null || { echo "valgrind is not installed (tools/install-deps.sh)" >&2; exit 1; }
[ -x "$bench" ] || { echo "no $bench: build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nasm -f bin -i "$here/" -DPASSES=$short_passes -o "$work/short.bin" "$source"
nasm -f bin -i "$here/" -DPASSES=$long_passes -o "$work/long.bin" "$source"

count_of() { od -An -t u4 -j 506 -N 4 "$1" | tr -d ' '; }
guest=$(( $(count_of "$work/long.bin") - $(count_of "$work/short.bin") ))

# The cores built, as the program lists them for a name it does not know.
cores=$("$bench" "$work/short.bin" --core '?' | sed -n 's/.*(built: *\(.*\))$/\1/p' || true)
[ -n "$cores" ] || { echo "velmor-bench lists no cores" >&2; exit 1; }

host_total() {   # core, binary
    local out=$work/cg.out
    valgrind --tool=callgrind --callgrind-out-file="$out" "$bench" "$2" --core "$1" >/dev/null 2>&1
    sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$out"
}

echo "$(basename "$source"): $guest guest instructions between the variants"
for core in $cores; do
    short=$(host_total "$core" "$work/short.bin")
    long=$(host_total "$core" "$work/long.bin")
    awk -v c="$core" -v h=$((long - short)) -v g=$guest \
        'BEGIN { printf "%s: %.1f host instructions per guest instruction\n", c, h / g }'
done
