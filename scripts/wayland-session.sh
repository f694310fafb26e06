#!/usr/bin/env bash
# A private headless Wayland desktop, for the Wayland tests and benchmark:
# a session D-Bus, PipeWire + WirePlumber, mutter --headless with a virtual
# monitor (and Xwayland), the real xdg-desktop-portal front end and a backend.
#
#   wayland-session.sh up DIR MODE [WxH]    MODE: gnome (xdg-desktop-portal-gnome,
#                                           its real dialog) | test (the test-owned
#                                           backend tests/wayland/portal_backend.py,
#                                           no dialog)
#   wayland-session.sh down DIR
#
# Everything lives under DIR: DIR/env.sh (source it to reach the desktop),
# DIR/logs, and DIR/pids, which `down` reads to end exactly what `up` started.
# Set NO_XWAYLAND=1 for a desktop without X clients.
set -u
repo=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:-}; dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 up|down DIR [MODE] [WxH]" >&2; exit 2; }

down() {
  [ -f "$dir/pids" ] || return 0
  tac "$dir/pids" | while read -r pid _; do kill "$pid" 2>/dev/null; done
  for _ in $(seq 20); do
    alive=0
    while read -r pid _; do kill -0 "$pid" 2>/dev/null && alive=1; done < "$dir/pids"
    [ $alive = 0 ] && break
    sleep 0.1
  done
  while read -r pid _; do kill -9 "$pid" 2>/dev/null; done < "$dir/pids"
  rm -f "$dir/pids"
}

if [ "$cmd" = down ]; then down; exit 0; fi
[ "$cmd" = up ] || { echo "$0: unknown command $cmd" >&2; exit 2; }
mode=${3:-test}; size=${4:-1920x1080}
down
mkdir -p "$dir/run" "$dir/home" "$dir/logs" && chmod 700 "$dir/run"
R=$dir/run
export XDG_RUNTIME_DIR=$R HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_DATA_HOME=$dir/home/.local/share
export XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-velanto
unset DISPLAY
case $mode in
  test) export XDG_CURRENT_DESKTOP=velantotest XDG_DESKTOP_PORTAL_DIR=$repo/tests/wayland/portals
        backend_name=org.freedesktop.impl.portal.desktop.velantotest ;;
  gnome) export XDG_CURRENT_DESKTOP=GNOME
         backend_name=org.freedesktop.impl.portal.desktop.gnome ;;
  *) echo "$0: unknown mode $mode" >&2; exit 2 ;;
esac
: > "$dir/pids"
start() {  # name command...
  local name=$1; shift
  "$@" > "$dir/logs/$name.log" 2>&1 &
  echo "$! $name" >> "$dir/pids"
}
has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:"$1" 2>/dev/null | grep -q true
}
fail() { echo "wayland-session.sh: $1" >&2; down; exit 1; }

dbus-daemon --session --address="unix:path=$R/bus" --fork --print-address=3 --print-pid=4 3>"$R/bus.addr" 4>"$R/bus.pid" \
  || fail "dbus-daemon did not start"
echo "$(cat "$R/bus.pid") dbus-daemon" >> "$dir/pids"
export DBUS_SESSION_BUS_ADDRESS=$(cat "$R/bus.addr")
start pipewire pipewire
for _ in $(seq 50); do [ -S "$R/pipewire-0" ] && break; sleep 0.1; done
start wireplumber wireplumber
x11=--no-x11; [ "${NO_XWAYLAND:-0}" = 1 ] || x11=
if [ -z "$x11" ] && [ -d /tmp/.X11-unix ] && [ "$(stat -c %a /tmp/.X11-unix)" != 1777 ] && [ "$(id -u)" = 0 ]; then
  # mutter starts Xwayland only where the socket folder has its usual mode
  # (world-writable, sticky), which some containers do not give it.
  chmod 1777 /tmp/.X11-unix
fi
start compositor mutter --wayland --headless $x11 --virtual-monitor "$size" --wayland-display="$WAYLAND_DISPLAY"
for _ in $(seq 100); do [ -S "$R/$WAYLAND_DISPLAY" ] && has_owner org.gnome.Mutter.RemoteDesktop && break; sleep 0.1; done
[ -S "$R/$WAYLAND_DISPLAY" ] || fail "mutter did not start (see $dir/logs/compositor.log)"
display=""
if [ -z "$x11" ]; then
  # mutter names its Xwayland display in its log.
  for _ in $(seq 100); do
    display=$(grep -o 'Using public X11 display :[0-9]*' "$dir/logs/compositor.log" | head -1 | sed 's/.* //')
    [ -n "$display" ] && break
    sleep 0.1
  done
  [ -n "$display" ] || fail "mutter started no Xwayland"
  # X clients need the cookie mutter wrote for its Xwayland.
  xauthority=$(ls "$R"/.mutter-Xwaylandauth.* 2>/dev/null | head -1)
fi
case $mode in
  test) start portal-backend /usr/bin/python3 "$repo/tests/wayland/portal_backend.py" ;;
  gnome) start portal-backend /usr/libexec/xdg-desktop-portal-gnome -r ;;
esac
# The front end reads its backends once: it starts only when the backend is on the bus.
for _ in $(seq 200); do has_owner "$backend_name" && break; sleep 0.1; done
has_owner "$backend_name" || fail "the portal backend did not start (see $dir/logs/portal-backend.log)"
start permission-store /usr/libexec/xdg-permission-store --replace
start portal /usr/libexec/xdg-desktop-portal -r
for _ in $(seq 200); do has_owner org.freedesktop.portal.Desktop && break; sleep 0.1; done
has_owner org.freedesktop.portal.Desktop || fail "xdg-desktop-portal did not start (see $dir/logs/portal.log)"
{
  echo "export XDG_RUNTIME_DIR=$R HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_DATA_HOME=$dir/home/.local/share"
  echo "export XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=$WAYLAND_DISPLAY XDG_CURRENT_DESKTOP=$XDG_CURRENT_DESKTOP"
  echo "export DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
  if [ -n "$display" ]; then echo "export DISPLAY=$display XAUTHORITY=$xauthority"; else echo "unset DISPLAY"; fi
} > "$dir/env.sh"
echo "wayland session up ($mode, $size${display:+, Xwayland $display})"
