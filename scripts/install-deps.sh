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
  nlohmann-json3-dev libjpeg62-turbo-dev libpng-dev
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxres-dev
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

# Debian ships no libjpeg for MinGW: scripts/mingw-jpeg.sh builds the Windows
# one from Debian's own libjpeg-turbo source package, which apt finds only
# through deb-src entries. Added for the release suites this machine already
# installs from, with the same mirrors and keys.
if ! apt-cache showsrc libjpeg-turbo 2>/dev/null | grep -q '^Package: libjpeg-turbo'; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  src_list=/etc/apt/sources.list.d/velanto-deb-src.list
  entries=$(mktemp)
  {
    # One-line entries: "deb [options] URI SUITE COMPONENTS...".
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] && [ "$f" != "$src_list" ] || continue
      awk -v c="$codename" '$1 == "deb" {
        i = 2; if ($2 ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == c || index($(i + 1), c "-") == 1) { $1 = "deb-src"; print } }' "$f"
    done
    # deb822 stanzas: one line per URI and suite.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v c="$codename" 'BEGIN { RS = ""; FS = "\n" } {
        types = uris = suites = comps = key = ""; enabled = "yes"
        for (i = 1; i <= NF; i++) {
          split($i, kv, ":"); k = tolower(kv[1]); v = substr($i, length(kv[1]) + 2); gsub(/^[ \t]+|[ \t]+$/, "", v)
          if (k == "types") types = v; else if (k == "uris") uris = v; else if (k == "suites") suites = v
          else if (k == "components") comps = v; else if (k == "signed-by" && v ~ /^\//) key = v
          else if (k == "enabled") enabled = tolower(v)
        }
        if (enabled == "no" || (" " types " ") !~ / deb /) next
        opt = key == "" ? "" : "[signed-by=" key "] "
        nu = split(uris, u, " "); ns = split(suites, s, " ")
        for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++)
          if (s[b] == c || index(s[b], c "-") == 1) print "deb-src " opt u[a] " " s[b] " " comps
      }' "$f"
    done
  } | sort -u >"$entries"
  if [ -n "$codename" ] && [ -s "$entries" ]; then
    $SUDO install -m 644 "$entries" "$src_list"
    rm -f "$entries"
    $SUDO apt-get update -qq
  else
    rm -f "$entries"
    echo "No Debian deb entries for '$codename' found to add deb-src entries from" >&2
    exit 1
  fi
fi

if ! command -v npm >/dev/null 2>&1; then
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

cd "$here/ui"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
