#!/usr/bin/env bash
# The Debian packages, built from the build tree as a support team would
# build them (cpack -G DEB), and checked: lintian, AppStream, the desktop
# entry, the icons, the systemd unit. As root it also installs them, starts
# the server as its unit would and the program as its menu entry would (under
# Xvfb, until its window shows a session code from that server), purges them
# and checks that nothing is left. Without root that part is skipped, and it
# says so.
#
# Usage: package_test.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
app_id=com.velanto.velantosoporte
work=$(mktemp -d /tmp/velanto-pkg.XXXXXX)
here=$(cd "$(dirname "$0")" && pwd)
xvfb_pid=""
agent_pid=""
server_pid=""
ns=""
installed=0

say() { echo "package_test: $*"; }
fail() {
  echo "package_test: FAIL: $*" >&2
  exit 1
}

cleanup() {
  set +e
  for pid in $agent_pid $server_pid $xvfb_pid; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive dpkg --purge velanto-soporte-agent velanto-support-server >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# ---- build ----------------------------------------------------------------
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  fail "cpack"
}
agent_deb=$(ls "$work"/out/velanto-soporte-agent_*.deb)
server_deb=$(ls "$work"/out/velanto-support-server_*.deb)
say "built $(basename "$agent_deb") ($(du -h "$agent_deb" | cut -f1)), $(basename "$server_deb") ($(du -h "$server_deb" | cut -f1))"

# Dependencies come from the binaries' shared libraries.
agent_depends=$(dpkg-deb -f "$agent_deb" Depends)
server_depends=$(dpkg-deb -f "$server_deb" Depends)
for lib in libqt6webenginewidgets6 libqt6webchannel6 libjpeg62-turbo libx11-6 libxtst6 libc6 qt6-qpa-plugins; do
  grep -q "$lib" <<<"$agent_depends" || fail "the agent package does not depend on $lib: $agent_depends"
done
for lib in libqt6network6 libqt6websockets6 libc6; do
  grep -q "$lib" <<<"$server_depends" || fail "the server package does not depend on $lib: $server_depends"
done

# ---- static checks ----------------------------------------------------------
if ! lintian --fail-on error --tag-display-limit 0 "$agent_deb" "$server_deb" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  fail "lintian reports errors"
fi
say "lintian: no errors ($(grep -c '^W: ' "$work/lintian.log" || true) warnings)"

mkdir -p "$work/agent-root" "$work/server-root"
dpkg-deb -x "$agent_deb" "$work/agent-root"
dpkg-deb -x "$server_deb" "$work/server-root"
appstreamcli validate --no-net --explain "$work/agent-root/usr/share/metainfo/$app_id.metainfo.xml" >"$work/appstream.log" 2>&1 || {
  cat "$work/appstream.log"
  fail "appstreamcli validate"
}
desktop-file-validate "$work/agent-root/usr/share/applications/$app_id.desktop" || fail "desktop-file-validate"
grep -q '^Name=Soporte de Velanto$' "$work/agent-root/usr/share/applications/$app_id.desktop" || fail "desktop entry name"
for size in 16 22 24 32 48 64 128 256 512; do
  icon="$work/agent-root/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
  [ "$(identify -format '%wx%h' "$icon" 2>/dev/null)" = "${size}x${size}" ] || fail "icon ${size}x${size} missing or of another size"
done
[ -z "$(find "$work/agent-root" -path '*autostart*')" ] || fail "the agent package starts itself with the session"
[ -f "$work/server-root/usr/share/velanto-support-server/console/console.html" ] || fail "console files not in the server package"

if [ "$(id -u)" -ne 0 ]; then
  say "SKIPPED the install part (installing, starting and purging the packages needs root)"
  exit 0
fi
for p in velanto-soporte-agent velanto-support-server; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    say "SKIPPED the install part: $p is already installed on this machine and is left alone"
    exit 0
  fi
done

# ---- install ------------------------------------------------------------------
snapshot() { find /etc /usr /lib /var/lib -xdev -iname '*velanto*' 2>/dev/null | sort; }
snapshot >"$work/before.txt"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$agent_deb" "$server_deb" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log"
  fail "apt-get install"
}
for bin in velanto-soporte-agent velanto-support-server velanto-bot; do
  [ "$(command -v "$bin")" = "/usr/bin/$bin" ] || fail "$bin is not on the PATH"
done
[ -f "/usr/share/applications/$app_id.desktop" ] || fail "desktop entry not installed"
[ -f "/usr/share/icons/hicolor/128x128/apps/$app_id.png" ] || fail "icon not installed"
for secret in technician.token bot.token turn.secret; do
  f=/etc/velanto-support-server/$secret
  [ "$(stat -c '%U:%G %a' "$f" 2>&1)" = "root:root 600" ] || fail "$f is not a root-only file: $(stat -c '%U:%G %a' "$f" 2>&1)"
  grep -Eq '^.{16,}$' "$f" || fail "postinst made no secret in $f"
done

unit=/lib/systemd/system/velanto-support-server.service
systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || {
  cat "$work/verify.log"
  fail "systemd-analyze verify"
}
say "systemd-analyze verify: ok; $(systemd-analyze security --offline=true "$unit" 2>/dev/null | grep -i 'overall exposure' || echo 'no exposure figure')"

# As a new user would meet it: the installed server started exactly as its
# unit starts it (the credential directory is the secrets' own), and the
# program started the way the menu entry starts it, on an X server of their
# own, both in a network namespace made here. The server must serve the
# console with no flag, where the configuration file says; the program must
# show its main window and a session code from that server.
ns=velanto-pkg-$$
ip netns add "$ns"
ip -n "$ns" link set lo up
exec_start=$(sed -n 's/^ExecStart=//p' "$unit" | sed "s#%d#/etc/velanto-support-server#g")
config=/etc/velanto-support-server/server.json
port=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).port ?? 8443)' "$config")
# A team's first account, made with the installed command where the unit's
# StateDirectory puts the database (systemd hands the service its path).
state_dir=/var/lib/velanto-support-server
grep -q '^StateDirectory=velanto-support-server$' "$unit" || fail "the unit has no StateDirectory"
velanto-support-server technician add --name "Técnica del paquete" >"$work/account.log" 2>&1 || {
  cat "$work/account.log"
  fail "velanto-support-server technician add"
}
[ -f "$state_dir/velanto-support-server.db" ] || fail "technician add made no database in $state_dir"
# shellcheck disable=SC2086 # the unit's command line, split as systemd splits it
STATE_DIRECTORY=$state_dir ip netns exec "$ns" $exec_start >"$work/server.log" 2>&1 &
server_pid=$!
served=0
for _ in $(seq 1 100); do
  if ip netns exec "$ns" node -e "fetch('http://127.0.0.1:$port/console/').then(async (r) => process.exit(r.ok && /<html/i.test(await r.text()) ? 0 : 1), () => process.exit(1))"; then
    served=1
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.2
done
if [ "$served" != 1 ]; then
  cat "$work/server.log"
  fail "the installed server does not serve its console on port $port"
fi
say "the server started as its unit starts it serves the console on port $port"
grep -q '"state":"file"' "$work/server.log" || fail "the server did not open its state folder: $(cat "$work/server.log")"

d=70
while [ -e "/tmp/.X11-unix/X$d" ] || [ -e "/tmp/.X$d-lock" ]; do d=$((d + 1)); done
ip netns exec "$ns" Xvfb ":$d" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do DISPLAY=":$d" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
mkdir -m 700 "$work/home" "$work/runtime"
menu_exec=$(sed -n 's/^Exec=//p' "/usr/share/applications/$app_id.desktop")
# shellcheck disable=SC2086 # the entry's command line
ip netns exec "$ns" env -i PATH=/usr/bin:/bin DISPLAY=":$d" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
  QTWEBENGINE_REMOTE_DEBUGGING=9339 $menu_exec >"$work/agent.log" 2>&1 &
agent_pid=$!
wid=""
for _ in $(seq 1 240); do
  wid=$(DISPLAY=":$d" xdotool search --onlyvisible --name '^Soporte de Velanto$' 2>/dev/null | head -n 1) && [ -n "$wid" ] && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.25
done
if [ -z "$wid" ]; then
  cat "$work/agent.log"
  fail "the menu entry's program ($menu_exec) showed no main window"
fi
info=$(DISPLAY=":$d" xwininfo -id "$wid")
grep -q 'Map State: IsViewable' <<<"$info" || fail "the main window is not viewable: $info"
code=$(ip netns exec "$ns" node --experimental-websocket --no-warnings "$here/read_code.mjs" 9339 60) || {
  cat "$work/agent.log" "$work/server.log"
  fail "the main window shows no session code from the installed server"
}
say "'$menu_exec' from the menu entry shows its main window ($(sed -n 's/.*-geometry //p' <<<"$info")) with the code $code"
for pid in "$agent_pid" "$server_pid" "$xvfb_pid"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
agent_pid=""
server_pid=""
xvfb_pid=""
ip netns del "$ns"
ns=""

# ---- purge ----------------------------------------------------------------------
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq velanto-soporte-agent velanto-support-server >"$work/purge.log" 2>&1 || {
  cat "$work/purge.log"
  fail "apt-get purge"
}
installed=0
for p in velanto-soporte-agent velanto-support-server; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q .; then fail "$p is still known to dpkg after the purge"; fi
done
snapshot >"$work/after.txt"
if ! diff -u "$work/before.txt" "$work/after.txt" >"$work/left.txt"; then
  cat "$work/left.txt"
  fail "the purge left files behind"
fi
for f in $( (dpkg-deb -c "$agent_deb"; dpkg-deb -c "$server_deb") | awk '{print $6}' | sed 's#^\./#/#' | grep -v '/$'); do
  [ ! -e "$f" ] || fail "$f is still there after the purge"
done
say "installed, run and purged: nothing left behind"
