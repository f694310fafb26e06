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
  # The server prints the console's address and the technician and bot tokens
  # it made up for this run (nothing is stored; a new run makes new ones).
  "$server" --listen 127.0.0.1 --port 8443 --console-dir "$here/server/console-dist" &
  server_pid=$!
  # The Xvfb only where this script started one: `kill 0` would end every
  # process of the caller's process group.
  trap 'kill "$server_pid" 2>/dev/null || true; [ -z "${VELANTO_XVFB_PID:-}" ] || kill "$VELANTO_XVFB_PID" 2>/dev/null || true' EXIT
  for _ in $(seq 1 50); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "El servidor de soporte no arrancó (¿puerto 8443 ocupado?)." >&2
      exit 1
    fi
    (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null && break
    sleep 0.2
  done
  echo "Abre la consola de técnicos en http://127.0.0.1:8443/console/ con el token de técnico de arriba."
fi
"$build/src/app/velanto-soporte-agent"
