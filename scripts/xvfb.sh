# Sourced: makes sure a display exists. Without one it starts Xvfb on a free
# display number and exports DISPLAY; the server ends with the calling shell.
velanto_ensure_display() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then return 0; fi
  local n=99
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  (cd /tmp && exec Xvfb ":$n" -screen 0 1920x1080x24 +extension RANDR -nolisten tcp -noreset) >/dev/null 2>&1 &
  VELANTO_XVFB_PID=$!
  export DISPLAY=":$n"
  for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  trap 'kill "$VELANTO_XVFB_PID" 2>/dev/null || true' EXIT
}
