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
# that scripts/install-deps.sh adds, and dpkg-dev.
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
    echo "mingw-jpeg: apt-get source libjpeg-turbo failed (deb-src entries: scripts/install-deps.sh)" >&2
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
