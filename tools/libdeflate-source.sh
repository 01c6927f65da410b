#!/usr/bin/env bash
# Builds the static libdeflate of the Windows programs into build/deps/, from
# Debian's source package of the very version that the Linux build links
# (libdeflate-dev), so that both builds inflate with the same code.  Debian
# ships no MinGW package of it, but its source builds as it is with MinGW.
#
# The source comes through apt-get source, with a list of source archives
# of our own under build/deps/apt/: the machine's own package archives
# (/etc/apt/sources.list and /etc/apt/sources.list.d/*.sources) with their
# type turned into deb-src.  Its own lists and cache go there too, so the
# system's apt configuration, lists and cache are never touched.
#
# The source is kept, patched as Debian builds it, in
# build/deps/libdeflate-source/: the fuzzing build compiles it with its
# coverage, so that the fuzzer sees into libdeflate.
#
# Nothing is fetched or built when build/deps/ already holds both for the
# installed libdeflate-dev.  Run by make deps, after tools/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

deps=$PWD/build/deps
out=$deps/libdeflate-win32
kept=$deps/libdeflate-source
version=$(dpkg-query -W -f='${Version}' libdeflate-dev 2>/dev/null) || {
  echo "libdeflate-source: libdeflate-dev is not installed (tools/install-deps.sh installs it)" >&2
  exit 1
}
if [ -f "$out/version" ] && [ "$(cat "$out/version")" = "$version" ] &&
   [ -f "$out/lib/libdeflate.a" ] && [ -f "$out/include/libdeflate.h" ] &&
   [ -f "$kept/version" ] && [ "$(cat "$kept/version")" = "$version" ]; then
  exit 0
fi
echo "libdeflate-source: building libdeflate $version for i686-w64-mingw32"

apt_dir=$deps/apt
rm -rf "$apt_dir" "$deps/libdeflate-src"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
         "$deps/libdeflate-src"

# Each stanza of type deb also names its source archive.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ { sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' \
    "$f" > "$apt_dir/sources.list.d/$(basename "$f")"
done
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^[ \t]*deb[ \t]/deb-src /p' /etc/apt/sources.list > "$apt_dir/sources.list"
else
  : > "$apt_dir/sources.list"
fi

apt_opts=(
  -o Dir::Etc::SourceList="$apt_dir/sources.list"
  -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
  # build/ may lie below a folder closed to others, where apt's own
  # download user cannot write
  -o APT::Sandbox::User="$(id -un)"
)
apt-get "${apt_opts[@]}" -qq update
cd "$deps/libdeflate-src"
if ! apt-get "${apt_opts[@]}" -qq source "libdeflate=$version" >/dev/null; then
  echo "libdeflate-source: the machine's package archives have no source of libdeflate $version," >&2
  echo "  the version of the installed libdeflate-dev; both builds must use the same one" >&2
  exit 1
fi
src=$(find . -mindepth 1 -maxdepth 1 -type d -name 'libdeflate-*' | head -n 1)
got=$(cd "$src" && dpkg-parsechangelog -S Version)
if [ "$got" != "$version" ]; then
  echo "libdeflate-source: the source fetched is libdeflate $got, the installed libdeflate-dev is $version" >&2
  exit 1
fi

make -C "$src" -s -j "$(nproc)" CC=i686-w64-mingw32-gcc AR=i686-w64-mingw32-ar libdeflatestatic.lib
rm -rf "$out"
mkdir -p "$out/lib" "$out/include"
cp "$src/libdeflatestatic.lib" "$out/lib/libdeflate.a"
cp "$src/libdeflate.h" "$out/include/"
echo "$version" > "$out/version"
make -C "$src" -s clean
rm -rf "$kept"
mv "$src" "$kept"
echo "$version" > "$kept/version"
cd "$deps"
rm -rf "$deps/libdeflate-src" "$apt_dir"
