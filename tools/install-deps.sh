#!/usr/bin/env bash
# Installs every system package the build and the tests need; does nothing when all are present.
set -euo pipefail

packages=(
  cmake ninja-build g++ make
  clang libclang-rt-dev                     # the second compiler and its sanitizer runtime
  libsdl1.2-dev
  libgtest-dev googletest
  nasm
  libx11-dev                                # the tests' window-manager helper
  xvfb x11-apps x11-utils xdotool           # a real X server, xwd and xwininfo for the window tests
  x11-xkb-utils                             # setxkbmap: Ctrl+Alt+F-keys reach the window
  util-linux   # setpriv, for running the program as an ordinary user in tests
  dosfstools mtools fdisk                   # FAT images made, checked and read back in the disk tests
  xorriso sox                               # CD images and CD-audio tones for the CD-ROM tests
  valgrind                                  # bench/callgrind.sh counts host instructions with callgrind
  bcc bin86 elks-libc                       # the 16-bit C compiler, assembler, linker and library of kinprobe
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
