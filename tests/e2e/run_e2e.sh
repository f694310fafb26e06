#!/usr/bin/env bash
# Runs the end-to-end driver inside a network namespace made for this run, so
# that every socket, WebRTC candidate and packet stays inside it. A veth pair
# links it to a second, empty namespace: Chromium gathers no ICE candidate
# without a default route, and the route leads nowhere beyond the pair.
#
# Needs root (ip netns). Usage:
#   run_e2e.sh --agent BIN --server BIN --bot BIN --probe BIN --console-dir DIR
#              [--screen WxH] [--bench [--cases-only] [--backdrop PNG] [--capture-timer BIN] [--no-content-hint] [--jpeg-pieces] [--codec VP8|VP9|H264]]
#              [--turnserver BIN]   (the console through a TURN relay, relayed candidates only)
#              [--cpus N]   (benchmarks: the whole run on N processors, as on an N-core machine)
#   run_e2e.sh --wayland --driver wayland.mjs --mode test|gnome --pw-frames BIN ...
#              (no Xvfb: the driver starts a headless Wayland desktop of its own)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
screen=1920x1080
driver_args=()
driver=e2e.mjs
wayland=0
pin=()
while [ $# -gt 0 ]; do
  case "$1" in
    --screen) screen=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --wayland) wayland=1; shift ;;
    --cpus) pin=("$here/with_cpus.sh" "$2"); shift 2 ;;
    --agent|--server|--bot|--probe|--console-dir|--backdrop|--capture-timer|--turnserver|--codec|--mode|--pw-frames) driver_args+=("$1" "$2"); shift 2 ;;
    --bench|--no-content-hint|--jpeg-pieces|--cases-only) driver_args+=("$1"); shift ;;
    *) echo "run_e2e.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "run_e2e.sh: needs root for network namespaces" >&2
  exit 77
fi

tag=$$
ns=velanto-e2e-$tag
peer=velanto-e2p-$tag
subnet=$((tag % 200 + 20))
work=$(mktemp -d /tmp/velanto-e2e.XXXXXX)
xvfb_pid=""

cleanup() {
  set +e
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  # Whatever the driver left behind in the namespace goes with it.
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  ip netns del "$peer" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

ip netns add "$ns"
ip netns add "$peer"
a_if=ve2e-a$tag
b_if=ve2e-b$tag
ip link add "$a_if" type veth peer name "$b_if"
ip link set "$a_if" netns "$ns"
ip link set "$b_if" netns "$peer"
# An address that appears while a program runs is a new network to Chromium,
# and so to the agent's web engine and the console's browser: it fails every
# connection still being made, the agent's registration in its TLS handshake
# among them. The IPv6 link-local address of each end would appear only once
# duplicate detection is over, a random 1-2 s after the link comes up, in
# the middle of the run; without it the address is there, ready, before
# anything starts.
if [ -d /proc/sys/net/ipv6 ]; then
  ip netns exec "$ns" sh -c "echo 0 >/proc/sys/net/ipv6/conf/$a_if/accept_dad"
  ip netns exec "$peer" sh -c "echo 0 >/proc/sys/net/ipv6/conf/$b_if/accept_dad"
fi
ip -n "$ns" addr add "10.77.$subnet.2/24" dev "$a_if"
ip -n "$peer" addr add "10.77.$subnet.1/24" dev "$b_if"
ip -n "$ns" link set lo up
ip -n "$peer" link set lo up
ip -n "$ns" link set "$a_if" up
ip -n "$peer" link set "$b_if" up
ip -n "$ns" route add default via "10.77.$subnet.1"
# Nothing in the namespace may still be on its way when the programs start.
for _ in $(seq 1 50); do
  [ -z "$(ip -n "$ns" address show tentative)" ] && break
  sleep 0.1
done

if [ $wayland = 1 ]; then
  set +e
  ip netns exec "$ns" ${pin[@]+"${pin[@]}"} env VELANTO_E2E_WORK="$work" VELANTO_E2E_PEER_ADDR="10.77.$subnet.2" \
    timeout --kill-after=10 360 \
    node --experimental-websocket --no-warnings "$here/$driver" --repo "$repo" "${driver_args[@]}"
  status=$?
  set -e
  exit $status
fi

# The X server runs in the namespace too; clients reach it through its socket file.
d=90
while [ -e "/tmp/.X11-unix/X$d" ] || [ -e "/tmp/.X$d-lock" ]; do d=$((d + 1)); done
ip netns exec "$ns" ${pin[@]+"${pin[@]}"} Xvfb ":$d" -screen 0 "${screen}x24" +extension RANDR -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -S "/tmp/.X11-unix/X$d" ] && DISPLAY=":$d" xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
if ! DISPLAY=":$d" xdpyinfo >/dev/null 2>&1; then
  echo "run_e2e.sh: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

set +e
ip netns exec "$ns" ${pin[@]+"${pin[@]}"} env DISPLAY=":$d" VELANTO_E2E_WORK="$work" VELANTO_E2E_PEER_ADDR="10.77.$subnet.2" \
  timeout --kill-after=10 360 \
  node --experimental-websocket --no-warnings "$here/$driver" --repo "$repo" --screen "$screen" "${driver_args[@]}"
status=$?
set -e
exit $status
