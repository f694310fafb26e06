#!/usr/bin/env bash
# Installs what is missing, builds, and starts the reference support server on
# 127.0.0.1:8443 (the agent's default) and the agent itself. Without a display
# it starts Xvfb. Ends when the agent ends.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${VELANTO_BUILD_DIR:-$here/build}"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
. "$here/scripts/xvfb.sh"
velanto_ensure_display

server="$build/server/velanto-support-server"
if [ -x "$server" ]; then
  "$server" --listen 127.0.0.1 --port 8443 &
  server_pid=$!
  trap 'kill "$server_pid" 2>/dev/null || true; kill "${VELANTO_XVFB_PID:-0}" 2>/dev/null || true' EXIT
  sleep 1
fi
"$build/src/app/velanto-soporte-agent"
