#!/usr/bin/env bash
# Cross-builds the portable unit tests and the Windows platform-layer tests
# with MinGW-w64 and runs them as Windows executables under Wine on the X
# display (one is started when there is none). Usage:
#
#   scripts/test-windows.sh RESULT_DIR
#
# Each test executable writes its GoogleTest XML report into RESULT_DIR.
# Installs what is missing first (scripts/install-deps.sh: MinGW-w64, Wine,
# nasm) and builds the Windows libjpeg-turbo once (scripts/mingw-jpeg.sh,
# into build-win/libjpeg-turbo, from Debian's source package).
# Exits non-zero when a test fails, an executable does not run or the build
# fails. The build lives in build-win/ (VELANTO_WIN_BUILD_DIR overrides it),
# the Wine prefix in build-win/wineprefix.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
results="${1:-}"
if [ -z "$results" ]; then
  echo "usage: $0 RESULT_DIR" >&2
  exit 2
fi
mkdir -p "$results"
results=$(cd "$results" && pwd)
build="${VELANTO_WIN_BUILD_DIR:-$here/build-win}"
mkdir -p "$build"

if ! "$here/scripts/install-deps.sh" >"$build/install.log" 2>&1; then
  cat "$build/install.log" >&2; echo "windows: installing what is missing failed" >&2; exit 1
fi
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

for tool in x86_64-w64-mingw32-g++-posix cmake; do
  command -v "$tool" >/dev/null || { echo "missing $tool (run scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$wine" ] || { echo "missing $wine (run scripts/install-deps.sh)" >&2; exit 1; }

# Header-only nlohmann-json for the cross build: a staging prefix that holds
# only its headers and CMake package files, so that no other Linux header can
# be picked up by the Windows compiler.
stage="$build/stage"
mkdir -p "$stage/include" "$stage/share/cmake/nlohmann_json"
ln -sfn /usr/include/nlohmann "$stage/include/nlohmann"
cp /usr/share/cmake/nlohmann_json/*.cmake "$stage/share/cmake/nlohmann_json/"

log="$build/test-windows.log"
: >"$log"
jpeg="$build/libjpeg-turbo"
if ! "$here/scripts/mingw-jpeg.sh" "$jpeg" >>"$log" 2>&1; then
  tail -n 40 "$log"; echo "windows: building libjpeg-turbo failed" >&2; exit 1
fi
if ! cmake -S "$here" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DVELANTO_BUILD_APP=OFF -DVELANTO_BUILD_SERVER=OFF -DVELANTO_BUILD_BENCHMARKS=OFF \
    -DVELANTO_BUILD_TESTS=ON \
    -Dnlohmann_json_DIR="$stage/share/cmake/nlohmann_json" \
    -DJPEG_INCLUDE_DIR="$jpeg/include" -DJPEG_LIBRARY="$jpeg/lib/libjpeg.a" >>"$log" 2>&1; then
  tail -n 40 "$log"; echo "windows: configure failed" >&2; exit 1
fi

targets=(velanto_win32_tests)
available=$(cmake --build "$build" --target help 2>/dev/null)
if grep -q 'velanto_unit_tests' <<<"$available"; then
  targets=(velanto_unit_tests "${targets[@]}")
fi
if ! cmake --build "$build" -j2 --target "${targets[@]}" >>"$log" 2>&1; then
  grep -E 'error|Error' "$log" | head -n 40; echo "windows: build failed" >&2; exit 1
fi

. "$here/scripts/xvfb.sh"
velanto_ensure_display

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installer prompts: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot -i >>"$log" 2>&1
  "$wineserver" -w
fi
# There is no window manager on the test display: Wine is told to place its
# windows itself instead of waiting for one to answer (seconds per window).
# A crashing test must end with its backtrace, not wait on a crash dialog.
if ! grep -q '"ShowCrashDialog"=dword:00000000' "$WINEPREFIX/user.reg" 2>/dev/null; then
  "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >>"$log" 2>&1
  "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >>"$log" 2>&1
  "$wineserver" -w
fi

status=0
for t in "${targets[@]}"; do
  exe=$(find "$build" -name "$t.exe" -print -quit)
  if [ -z "$exe" ]; then echo "windows: $t.exe not built" >&2; status=1; continue; fi
  rm -f "$results/$t.xml"
  # Wine's drive Z: is the Linux root; the report path must be a Windows one.
  report="Z:$(printf '%s' "$results/$t.xml" | tr '/' '\\')"
  (cd "$(dirname "$exe")" && timeout --kill-after=10 600 "$wine" "$exe" --gtest_output="xml:$report") \
    >"$build/$t.out" 2>&1
  rc=$?
  if [ "$rc" -ne 0 ] || [ ! -s "$results/$t.xml" ]; then
    echo "windows: $t failed (exit $rc)" >&2
    grep -E '^\[  FAILED|Failure|error:|Expected|Which is|[Aa]ctual' "$build/$t.out" | head -n 40 >&2
    status=1
  fi
done
"$wineserver" -k >/dev/null 2>&1 || true
exit "$status"
