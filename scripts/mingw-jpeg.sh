#!/usr/bin/env bash
# Builds libjpeg-turbo for Windows x86-64 with MinGW-w64 from Debian's own
# source package, taking the version of the Linux build's libjpeg62-turbo, so
# that the Windows frames come out of the same encoder as the Linux ones.
# Usage:
#
#   scripts/mingw-jpeg.sh PREFIX
#
# Leaves the static library in PREFIX/lib/libjpeg.a and its headers in
# PREFIX/include. Built once: while the source version, this recipe, the
# toolchain file, the compiler and nasm stay the same, a later run finds
# PREFIX/build-stamp and does nothing (it needs no network then either).
# The source comes through `apt-get source`, which needs the deb-src entries
# that this script adds when apt has none for libjpeg-turbo, and dpkg-dev.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
prefix="${1:?usage: $0 PREFIX}"
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
toolchain="$here/cmake/mingw-w64-x86_64.cmake"

version=$(dpkg-query -W -f='${source:Version}' libjpeg62-turbo-dev 2>/dev/null || true)
if [ -z "$version" ]; then
  version=$(apt-cache showsrc libjpeg-turbo 2>/dev/null | awk '/^Version:/ { print $2; exit }')
fi
[ -n "$version" ] || { echo "mingw-jpeg: no libjpeg-turbo version known (run scripts/install-deps.sh)" >&2; exit 1; }

stamp=$( {
  echo "libjpeg-turbo $version"
  sha256sum "$0" "$toolchain" | cut -d' ' -f1
  x86_64-w64-mingw32-gcc-posix --version | head -n 1
  nasm -v
} 2>&1)
if [ -f "$prefix/build-stamp" ] && [ "$(cat "$prefix/build-stamp")" = "$stamp" ] &&
   [ -f "$prefix/lib/libjpeg.a" ] && [ -f "$prefix/include/jpeglib.h" ]; then
  exit 0
fi

# Debian ships no libjpeg for MinGW: this script builds the Windows one
# from Debian's own libjpeg-turbo source package, which apt finds only
# through deb-src entries. Added for the release suites this machine already
# installs from, with the same mirrors and keys.
if ! apt-cache showsrc libjpeg-turbo 2>/dev/null | grep -q '^Package: libjpeg-turbo'; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  src_list=/etc/apt/sources.list.d/velanto-deb-src.list
  entries=$(mktemp)
  {
    # One-line entries: "deb [options] URI SUITE COMPONENTS...".
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] && [ "$f" != "$src_list" ] || continue
      awk -v c="$codename" '$1 == "deb" {
        i = 2; if ($2 ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == c || index($(i + 1), c "-") == 1) { $1 = "deb-src"; print } }' "$f"
    done
    # deb822 stanzas: one line per URI and suite.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v c="$codename" 'BEGIN { RS = ""; FS = "\n" } {
        types = uris = suites = comps = key = ""; enabled = "yes"
        for (i = 1; i <= NF; i++) {
          split($i, kv, ":"); k = tolower(kv[1]); v = substr($i, length(kv[1]) + 2); gsub(/^[ \t]+|[ \t]+$/, "", v)
          if (k == "types") types = v; else if (k == "uris") uris = v; else if (k == "suites") suites = v
          else if (k == "components") comps = v; else if (k == "signed-by" && v ~ /^\//) key = v
          else if (k == "enabled") enabled = tolower(v)
        }
        if (enabled == "no" || (" " types " ") !~ / deb /) next
        opt = key == "" ? "" : "[signed-by=" key "] "
        nu = split(uris, u, " "); ns = split(suites, s, " ")
        for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++)
          if (s[b] == c || index(s[b], c "-") == 1) print "deb-src " opt u[a] " " s[b] " " comps
      }' "$f"
    done
  } | sort -u >"$entries"
  if [ -n "$codename" ] && [ -s "$entries" ]; then
    install -m 644 "$entries" "$src_list"
    rm -f "$entries"
    apt-get update -qq
  else
    rm -f "$entries"
    echo "No Debian deb entries for '$codename' found to add deb-src entries from" >&2
    exit 1
  fi
fi


work="$prefix/work"
rm -rf "$work" "$prefix/lib" "$prefix/include" "$prefix/build-stamp"
mkdir -p "$work/source"
# The source of the installed binary version first; the archive's newest when
# the archive no longer has that one.
if ! (cd "$work/source" && apt-get source -qq --only-source "libjpeg-turbo=$version") >"$work/source.log" 2>&1; then
  rm -rf "$work/source" && mkdir -p "$work/source"
  echo "mingw-jpeg: libjpeg-turbo $version is not in the archive's sources; using its newest" >&2
  if ! (cd "$work/source" && apt-get source -qq --only-source libjpeg-turbo) >>"$work/source.log" 2>&1; then
    cat "$work/source.log" >&2
    echo "mingw-jpeg: apt-get source libjpeg-turbo failed (deb-src entries)" >&2
    exit 1
  fi
fi
src=$(find "$work/source" -mindepth 1 -maxdepth 1 -type d -name 'libjpeg-turbo-*' -print -quit)
[ -n "$src" ] && [ -f "$src/CMakeLists.txt" ] || { echo "mingw-jpeg: no unpacked source in $work/source" >&2; exit 1; }

# The library alone, static, with its SIMD code (nasm): the frame encoder is
# on the stream's critical path. The library's defaults (libjpeg 6b API,
# accurate integer DCT) are those of Debian's libjpeg62-turbo build.
cmake -S "$src" -B "$work/build" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
  -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm >"$work/configure.log" 2>&1 ||
  { tail -n 30 "$work/configure.log" >&2; echo "mingw-jpeg: configure failed" >&2; exit 1; }
cmake --build "$work/build" --target jpeg-static -j2 >"$work/build.log" 2>&1 ||
  { grep -E 'error|Error' "$work/build.log" | head -n 30 >&2; echo "mingw-jpeg: build failed" >&2; exit 1; }

mkdir -p "$prefix/lib" "$prefix/include"
cp "$work/build/libjpeg.a" "$prefix/lib/libjpeg.a"
cp "$src/jpeglib.h" "$src/jerror.h" "$src/jmorecfg.h" "$work/build/jconfig.h" "$prefix/include/"
printf '%s\n' "$stamp" >"$prefix/build-stamp"
rm -rf "$work"
echo "mingw-jpeg: built libjpeg-turbo $version into $prefix" >&2
