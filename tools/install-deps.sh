#!/usr/bin/env bash
# Installs every Debian package and npm dependency the client needs to build, run and test.
# Idempotent: packages already present are left alone; npm installs from the lock file.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libayatana-appindicator3-1
  libx11-dev libx11-xcb-dev libxcb1-dev libxtst-dev libxi-dev libxkbcommon-dev
  libasound2-dev libasound2-plugins alsa-utils libspeexdsp-dev
  libcurl4-openssl-dev libssl-dev
  libboost1.81-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libexpected-dev
  libsodium-dev libbrotli-dev brotli
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-xkb-utils x11-utils xdotool dbus dbus-x11
  espeak-ng sox
  chromium
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  # nodejs/npm may come from elsewhere on this machine: only install them when absent.
  if [[ $p == nodejs ]] && command -v node >/dev/null; then continue; fi
  if [[ $p == npm ]] && command -v npm >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [[ -f "$here/ui/package-lock.json" ]]; then
  cd "$here/ui"
  if [[ ! -d node_modules ]] || ! cmp -s package-lock.json node_modules/.package-lock.json; then
    npm ci --no-audit --no-fund
  fi
fi
