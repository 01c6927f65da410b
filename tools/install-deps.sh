#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and nothing
# that is already there. Safe to run any number of times.
set -euo pipefail

want=(
  cmake ninja-build g++ make pkg-config zlib1g-dev libdeflate-dev libsqlite3-dev libssl-dev libgtest-dev
  clang
  g++-mingw-w64-i686-posix libz-mingw-w64-dev
  wine wine64 wine32:i386 python3
  xvfb xdotool x11-apps imagemagick zenity icoutils tmux
  dpkg-dev groff-base libcli11-dev lintian python3-debian
  libfuse3-dev fuse3
)
# Packages named on the command line come on top (make bench passes its own).
want+=("$@")

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
