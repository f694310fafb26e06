#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, sanitizers, a build directory of their
# own) and runs each for a given time from the seed corpus kept in the repo.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]
# Inputs found along the way are kept in the build directory's corpus, never
# in the repo; a crash leaves its input under <build>/artifacts/<target>/.
# The target page_properties runs the page's session properties from a random
# seed for the given time instead (the test command runs them from a fixed one).
# Prints one line per target: executions and findings. Fails on any finding.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${VELANTO_FUZZ_BUILD_DIR:-$here/build-fuzz}"
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(command_dispatch remote_command websocket_frames page_properties)

status=0
native=()
for target in "${targets[@]}"; do
  if [ "$target" != page_properties ]; then native+=("$target"); continue; fi
  mkdir -p "$build"
  log="$build/fuzz-page_properties.log"
  (cd "$here/ui" && VELANTO_PROPERTY_SEED=random VELANTO_PROPERTY_SECONDS="$seconds" \
     npx vitest run tests/session-properties.test.ts) >"$log" 2>&1
  code=$?
  runs=$(awk '/^property runs: / { n += $3 } END { print n + 0 }' "$log")
  if [ "$code" -eq 0 ]; then
    echo "page_properties: ${runs:-0} executions in ${seconds} s, no finding"
  else
    status=1
    echo "page_properties: FINDING (status $code), seed and path in $log"
    grep -E 'seed|Counterexample|AssertionError' "$log" | head -n 10
  fi
done
targets=("${native[@]}")
[ ${#targets[@]} -gt 0 ] || exit "$status"

mkdir -p "$build"
if ! { cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
         -DVELANTO_BUILD_FUZZERS=ON -DVELANTO_BUILD_APP=OFF -DVELANTO_BUILD_SERVER=OFF \
         -DVELANTO_BUILD_TESTS=OFF -DVELANTO_BUILD_BENCHMARKS=OFF &&
       cmake --build "$build" -j 2 $(printf -- '--target fuzz_%s ' "${targets[@]}"); } >"$build/fuzz-build.log" 2>&1; then
  tail -n 40 "$build/fuzz-build.log"
  echo "fuzz targets: build failed"
  exit 1
fi

for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$work" "$artifacts"
  log="$build/fuzz-$target.log"
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -max_len=4096 \
    -rss_limit_mb=2048 -dict="$here/tests/fuzz/$target.dict" -artifact_prefix="$artifacts" \
    "$work" "$here/tests/fuzz/corpus/$target" >"$log" 2>&1
  code=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$code" -eq 0 ]; then
    echo "$target: ${runs:-0} executions in ${seconds} s, no finding"
  else
    status=1
    echo "$target: ${runs:-?} executions, FINDING (status $code), input under $artifacts"
    grep -E 'ERROR|SUMMARY|runtime error|==[0-9]+==' "$log" | head -n 10
  fi
done
exit "$status"
