#!/usr/bin/env bash
# Installs what the build, the program and the tests need on Debian 12, then
# the page's npm packages. Quiet unless something fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  cmake g++ make pkg-config git nodejs npm
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-httpserver-dev qt6-websockets-dev
  libqt6svg6 qt6-qpa-plugins libgl-dev
  # The support server keeps its accounts and audit log in SQLite through Qt SQL.
  libqt6sql6-sqlite
  nlohmann-json3-dev libjpeg62-turbo-dev libpng-dev
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxres-dev libxi-dev
  # The X server's damage reports and the pointer's image, for the stream.
  libxdamage-dev libxfixes-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-xserver-utils x11-xkb-utils x11-utils xdotool
  chromium iproute2 fonts-dejavu-core imagemagick
  # A light window manager, so the end-to-end run can minimise the agent.
  openbox
  # A system-tray host, so the program test can use the tray under Xvfb.
  trayer
  # An X clipboard reader, so the shell test can check «Copiar».
  xclip
  # Debian packages: building (dpkg-shlibdeps), checking them and the unit;
  # coturn is the TURN relay of the end-to-end run through a relay.
  dpkg-dev lintian appstream desktop-file-utils systemd libnss3 coturn
  # The server's TLS tests: a test CA (openssl) that the agent's and the
  # console's certificate store (NSS, certutil) trust.
  openssl libnss3-tools
  # libFuzzer and the sanitizers for the fuzz targets (scripts/fuzz.sh).
  clang libclang-rt-14-dev
  # Wayland desktops: the desktop portal over D-Bus and frames from PipeWire
  # (libpipewire), the compositor's keyboard layout (libwayland-client,
  # xkbcommon); the Wayland tests' headless GNOME compositor with Xwayland,
  # PipeWire + WirePlumber, the real portal front end and GNOME's backend,
  # the test-owned backend's D-Bus library, Qt's Wayland platform plugin.
  libpipewire-0.3-dev libwayland-dev libxkbcommon-dev
  mutter xwayland xdg-desktop-portal xdg-desktop-portal-gnome pipewire pipewire-bin wireplumber
  python3-dbus-next qt6-wayland
  # Windows layer: MinGW-w64 cross compiler, GoogleTest sources, Wine to run the tests;
  # nasm for the SIMD code of the libjpeg-turbo that scripts/mingw-jpeg.sh builds.
  g++-mingw-w64-x86-64-posix googletest wine64 nasm
)
missing=()
for p in "${PACKAGES[@]}"; do
  # A Node.js that brings its own npm (another vendor's package) already
  # serves; Debian's npm would conflict with it.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue
         command -v node >/dev/null 2>&1 || continue ;;  # nodejs may bring its own
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! command -v npm >/dev/null 2>&1; then
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

cd "$here/ui"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
