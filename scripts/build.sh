#!/usr/bin/env bash
# Builds the page (dist/ for the agent, the console for the server) and every
# native target into build/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${VELANTO_BUILD_DIR:-$here/build}"
(cd "$here/ui" && npx vite build --logLevel error && npx vite build --config vite.console.config.ts --logLevel error)
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" >"$build/build-output.log" 2>&1 || { tail -n 60 "$build/build-output.log"; exit 1; }
