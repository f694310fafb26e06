#!/usr/bin/env bash
# Runs a command against a private PipeWire (and WirePlumber, which links a
# reader to the node it names), under a runtime folder of its own.
#   with_pipewire.sh COMMAND [ARGS...]
set -u
for tool in dbus-daemon pipewire wireplumber; do
  command -v "$tool" >/dev/null || { echo "with_pipewire.sh: $tool is not installed" >&2; exit 1; }
done
dir=$(mktemp -d /tmp/velanto-pw.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/run" "$dir/home" && chmod 700 "$dir/run"
export XDG_RUNTIME_DIR=$dir/run HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_STATE_HOME=$dir/home/.local/state
unset PIPEWIRE_REMOTE
dbus-daemon --session --address="unix:path=$dir/run/bus" --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/run/bus
for _ in $(seq 50); do [ -S "$dir/run/bus" ] && break; sleep 0.1; done
pipewire >"$dir/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$dir/run/pipewire-0" ] && break; sleep 0.1; done
[ -S "$dir/run/pipewire-0" ] || { echo "with_pipewire.sh: PipeWire did not start" >&2; cat "$dir/pipewire.log" >&2; exit 1; }
wireplumber >"$dir/wireplumber.log" 2>&1 &
pids+=($!)
"$@"
rc=$?
if [ $rc != 0 ]; then
  echo "--- pipewire.log" >&2; tail -n 20 "$dir/pipewire.log" >&2
  echo "--- wireplumber.log" >&2; tail -n 20 "$dir/wireplumber.log" >&2
fi
exit $rc
