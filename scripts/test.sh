#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the native
# tests (unit, X11, the program and the end-to-end runs, all through CTest) and
# the page's tests (Vitest), the Windows layer under Wine and a short run of
# each fuzz target. Ends with one line: "N passed, N failed, N skipped",
# after a line naming what was skipped, so that a run whose program or
# end-to-end tests could not run (no root, no namespaces) does not pass unnoticed.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${VELANTO_BUILD_DIR:-$here/build}"
logs="$build/test-logs"
mkdir -p "$logs"

if ! "$here/scripts/install-deps.sh" >"$logs/install.log" 2>&1; then
  cat "$logs/install.log"; echo "0 passed, 1 failed"; exit 1
fi
if ! "$here/scripts/build.sh" >"$logs/build.log" 2>&1; then
  tail -n 60 "$logs/build.log"; echo "0 passed, 1 failed"; exit 1
fi

. "$here/scripts/xvfb.sh"
velanto_ensure_display

passed=0; failed=0; skipped=0
skipped_names=()

# Native: CTest writes a JUnit file that is counted below.
ctest --test-dir "$build" --output-on-failure --timeout 600 \
  --output-junit "$logs/ctest.xml" >"$logs/ctest.log" 2>&1
if [ -f "$logs/ctest.xml" ]; then
  read -r n_total n_fail n_skip < <(node -e '
    const x = require("fs").readFileSync(process.argv[1], "utf8");
    const m = x.match(/<testsuite[^>]*>/)[0];
    const g = (k) => Number((m.match(new RegExp(k + "=\"(\\d+)\"")) || [0, 0])[1]);
    console.log(g("tests"), g("failures") + g("errors"), g("skipped") + g("disabled"));' "$logs/ctest.xml")
  passed=$((passed + n_total - n_fail - n_skip)); failed=$((failed + n_fail)); skipped=$((skipped + n_skip))
  while IFS= read -r name; do [ -n "$name" ] && skipped_names+=("ctest:$name"); done < <(node -e '
    const x = require("fs").readFileSync(process.argv[1], "utf8");
    for (const m of x.matchAll(/<testcase name="([^"]*)"[^>]*status="(notrun|disabled)"/g)) console.log(m[1]);' "$logs/ctest.xml")
  # The runner's lines for what failed, then what each failing test said
  # about why (the end-to-end drivers' "FAILED:" and GoogleTest's failures).
  if [ "$n_fail" -gt 0 ]; then
    grep -E '\*\*\*(Failed|Exception|Timeout)|\(Failed\)|\(Timeout\)' "$logs/ctest.log" | head -n 20
    grep -E -A40 'FAILED: |^\[  FAILED  \]|: Failure$|^not ok ' "$logs/ctest.log" | head -n 160
  fi
else
  tail -n 40 "$logs/ctest.log"; failed=$((failed + 1))
fi

# Page: Vitest's JSON report.
(cd "$here/ui" && npx vitest run --reporter=json --outputFile="$logs/vitest.json" >"$logs/vitest.log" 2>&1)
if [ -f "$logs/vitest.json" ]; then
  read -r v_pass v_fail v_skip < <(node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const suiteFailures = r.testResults.filter((t) => t.status === "failed" && t.assertionResults.length === 0).length;
    console.log(r.numPassedTests, r.numFailedTests + suiteFailures, (r.numPendingTests || 0) + (r.numTodoTests || 0));' "$logs/vitest.json")
  passed=$((passed + v_pass)); failed=$((failed + v_fail)); skipped=$((skipped + v_skip))
  while IFS= read -r name; do [ -n "$name" ] && skipped_names+=("vitest:$name"); done < <(node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    for (const t of r.testResults) for (const a of t.assertionResults)
      if (["pending", "skipped", "todo", "disabled"].includes(a.status)) console.log(a.fullName || a.title);' "$logs/vitest.json")
  if [ "$v_fail" -gt 0 ]; then grep -E 'FAIL|AssertionError|Error:' "$logs/vitest.log" | head -n 40; fi
else
  tail -n 40 "$logs/vitest.log"; failed=$((failed + 1))
fi

# Windows layer: the portable core and the Win32 layer cross-built with MinGW,
# run as Windows executables under Wine; counted from their GoogleTest XML.
VELANTO_WIN_BUILD_DIR="${VELANTO_WIN_BUILD_DIR:-$build-win}" \
  "$here/scripts/test-windows.sh" "$logs/windows" >"$logs/windows.log" 2>&1
w_status=$?
read -r w_pass w_fail w_skip < <(node -e '
  const fs = require("fs"), path = require("path");
  const dir = process.argv[1];
  let pass = 0, fail = 0, skip = 0;
  for (const f of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
    if (!f.endsWith(".xml")) continue;
    const m = fs.readFileSync(path.join(dir, f), "utf8").match(/<testsuites[^>]*>/);
    if (!m) continue;
    const g = (k) => Number((m[0].match(new RegExp(" " + k + "=\"(\\d+)\"")) || [0, 0])[1]);
    fail += g("failures") + g("errors");
    skip += g("disabled") + g("skipped");
    pass += g("tests") - g("failures") - g("errors") - g("disabled") - g("skipped");
  }
  console.log(pass, fail, skip);' "$logs/windows")
passed=$((passed + w_pass)); failed=$((failed + w_fail)); skipped=$((skipped + w_skip))
[ "$w_skip" -gt 0 ] && skipped_names+=("windows: $w_skip GoogleTest tests (see $logs/windows)")
if [ "$w_status" -ne 0 ]; then
  tail -n 30 "$logs/windows.log"
  [ "$w_fail" -eq 0 ] && failed=$((failed + 1))
fi

# Fuzz targets: a short run of each native one from the seed corpus
# (scripts/fuzz.sh); the page's properties ran above, from their fixed seed.
"$here/scripts/fuzz.sh" 10 command_dispatch remote_command websocket_frames >"$logs/fuzz.log" 2>&1
f_pass=$(grep -c 'no finding$' "$logs/fuzz.log"); f_fail=$(grep -c -E 'FINDING|build failed' "$logs/fuzz.log")
passed=$((passed + f_pass)); failed=$((failed + f_fail))
if [ "$f_fail" -gt 0 ] || [ "$f_pass" -eq 0 ]; then
  tail -n 20 "$logs/fuzz.log"
  [ "$f_fail" -eq 0 ] && failed=$((failed + 1))
fi

if [ "$skipped" -gt 0 ]; then
  listed=$(printf '%s; ' "${skipped_names[@]:0:20}")
  [ ${#skipped_names[@]} -gt 20 ] && listed+="and $(( ${#skipped_names[@]} - 20 )) more"
  echo "skipped: ${listed%; }"
fi
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
