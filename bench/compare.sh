#!/usr/bin/env bash
# Side-by-side speed of the benchmark workload: Velmor's cores (velmor-bench) against bochs booting
# the same boot sector from a 1.44 MB floppy image, headless and with its speed throttle off.
#
#   bench/compare.sh [BUILD_DIR] [ROUNDS]      (defaults: build, 3)
#
# Each round runs every measurement once, one after the other, so that a busy host slows both
# sides alike; the fastest time of each measurement over the rounds counts.
#
# bochs has no "run this binary" mode, so it is timed from start to the exit that the workload's
# "Shutdown" write to port 8900h triggers, and its BIOS boot is taken out by timing the short
# variant of the workload the same way: instructions per second = (count of the workload - count
# of the short variant) / (time of the workload - time of the short variant), the counts read
# from the dword the binaries store at offset 506. bochs's own tick count at the exit (one tick
# per instruction and per REP element) must differ by the same number, which checks the count.
# Installs bochs (Debian's packages) when it is missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-3}
bench=$build/bench/velmor-bench
workload=$build/bench/workload.bin
short=$build/bench/workload_short.bin
for f in "$bench" "$workload" "$short"; do
  [ -e "$f" ] || { echo "compare.sh: $f is missing; build first (make build)" >&2; exit 1; }
done

if ! command -v bochs >/dev/null || [ ! -e /usr/share/bochs/BIOS-bochs-latest ] ||
   [ ! -e /usr/share/vgabios/vgabios.bin ] || ! ls /usr/lib/*/bochs/plugins/libbx_sdl2_gui.so >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "compare.sh: bochs is missing; run as root to install it" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends bochs bochs-sdl bochsbios vgabios >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count_of() { od -An -tu4 -j506 -N4 "$1" | tr -d ' '; }
fastest() { printf '%s\n' "$@" | sort -g | head -n1; }
workload_count=$(count_of "$workload")
short_count=$(count_of "$short")

velmor_run() {   # core -> seconds; checks the count
  local line n
  line=$("$bench" "$workload" --core "$1")
  n=$(sed -n 's/^[a-z]*: \([0-9]*\) instructions.*/\1/p' <<<"$line")
  [ "$n" = "$workload_count" ] || { echo "compare.sh: the $1 core counted '$n' instructions" >&2; exit 1; }
  sed -n 's/.* instructions in \([0-9.]*\) s.*/\1/p' <<<"$line"
}

floppy() {   # binary image
  dd if=/dev/zero of="$2" bs=512 count=2880 status=none
  dd if="$1" of="$2" conv=notrunc status=none
}

bochs_run() {   # name -> seconds from start to the shutdown exit; the tick count goes to $work/NAME.ticks
  cat >"$work/$1.rc" <<EOF
megs: 16
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/vgabios/vgabios.bin
floppya: 1_44=$work/$1.img, status=inserted
boot: floppy
clock: sync=none
cpu: count=1, ips=1000000000
display_library: sdl2
sound: waveoutdrv=dummy, waveindrv=dummy, midioutdrv=dummy
speaker: enabled=0
log: $work/$1.log
panic: action=fatal
EOF
  printf 'c\n' >"$work/commands"   # Debian's build has the debugger: continue at once
  local start end exit_line
  start=$(date +%s.%N)
  SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy bochs -q -f "$work/$1.rc" -rc "$work/commands" \
    </dev/null >"$work/$1.out" 2>&1 || true
  end=$(date +%s.%N)
  exit_line=$(grep -m1 'Shutdown port: shutdown requested' "$work/$1.log" || true)
  if [ -z "$exit_line" ]; then
    echo "compare.sh: bochs did not reach the shutdown write:" >&2
    tail -n 20 "$work/$1.out" "$work/$1.log" >&2
    exit 1
  fi
  sed 's/^0*\([0-9][0-9]*\)[a-z].*/\1/' <<<"$exit_line" >"$work/$1.ticks"
  echo "$end - $start" | bc -l
}

floppy "$workload" "$work/workload.img"
floppy "$short" "$work/short.img"
cores=$("$bench" "$short" | sed -n 's/^\([a-z]*\): .*/\1/p')

declare -A velmor_best
bochs_full="" bochs_short=""
for _ in $(seq "$rounds"); do
  for core in $cores; do
    t=$(velmor_run "$core")
    velmor_best[$core]=$(fastest $t ${velmor_best[$core]:-})
  done
  t=$(bochs_run workload)
  bochs_full=$(fastest $t $bochs_full)
  t=$(bochs_run short)
  bochs_short=$(fastest $t $bochs_short)
done

echo "workload: $workload_count instructions (bench/workload.asm), fastest of $rounds rounds"
declare -A velmor_ips
for core in $cores; do
  peak_kb=$( { /usr/bin/time -v "$bench" "$workload" --core "$core" >/dev/null; } 2>&1 |
             sed -n 's/.*Maximum resident set size (kbytes): //p')
  velmor_ips[$core]=$(echo "$workload_count / ${velmor_best[$core]} / 1000000" | bc -l)
  printf 'velmor %-8s %7.3f s  %6.1f million instructions per second  peak memory %d MB\n' \
    "$core" "${velmor_best[$core]}" "${velmor_ips[$core]}" $((peak_kb / 1024))
done

instructions=$((workload_count - short_count))
ticks=$(( $(cat "$work/workload.ticks") - $(cat "$work/short.ticks") ))
seconds=$(echo "$bochs_full - $bochs_short" | bc -l)
bochs_ips=$(echo "$instructions / $seconds / 1000000" | bc -l)
version=$(sed -n 's/.*Bochs x86 Emulator \([0-9.]*\).*/\1/p' "$work/workload.out" | head -n1)
printf 'bochs  %-8s %7.3f s  %6.1f million instructions per second  (boot to exit %.3f s, BIOS boot %.3f s)\n' \
  "$version" "$seconds" "$bochs_ips" "$bochs_full" "$bochs_short"
if [ "$ticks" = "$instructions" ]; then
  echo "bochs's tick count agrees with the documented count ($instructions instructions between the two runs)"
else
  echo "compare.sh: warning: bochs ran $ticks instructions between the two runs; the counts say $instructions" >&2
fi
for core in $cores; do
  printf 'velmor %s / bochs: %.2f\n' "$core" "$(echo "${velmor_ips[$core]} / $bochs_ips" | bc -l)"
done
