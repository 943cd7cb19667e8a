#!/usr/bin/env bash
# Installs every Debian package and npm dependency the client needs to build, run and test.
# Idempotent: packages already present are left alone, and the npm packages are installed
# again only when ui/package-lock.json changed since the last install. Every install it
# makes is announced by a line starting "install-deps: installing".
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
  xvfb xauth x11-xkb-utils x11-utils xdotool dbus dbus-x11 qtbase5-dev
  espeak-ng sox stress-ng
  pulseaudio pulseaudio-utils
  ibus ibus-gtk3 ibus-gtk4 ibus-anthy ibus-libpinyin libibus-1.0-dev
  fcitx5 fcitx5-modules fcitx5-frontend-gtk3 fcitx5-frontend-gtk4 fcitx5-frontend-qt5
  libgtk-4-dev firefox-esr xterm openbox mutter wmctrl
  chromium
  nodejs npm
)

# One query for all of them: dpkg's own database, so a machine that has everything
# asks no package manager anything and needs no network.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  # nodejs/npm may come from elsewhere on this machine: only install them when absent.
  if [[ $p == nodejs ]] && command -v node >/dev/null; then continue; fi
  if [[ $p == npm ]] && command -v npm >/dev/null; then continue; fi
  grep -qx "$p ii " <<<"$installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "install-deps: installing Debian packages: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  # The downloaded archives (some 2 GB: the browsers, WebKit, the toolkits) are not
  # needed once unpacked, and the trees the tests build want the disk.
  $SUDO apt-get clean
fi

# npm keeps its own rewritten copy of the lock file in node_modules, so the lock is
# compared with a stamp of the one last installed from instead.
lock=$here/ui/package-lock.json
stamp=$here/ui/node_modules/.mirovane-installed-lock
if [[ -f $lock ]]; then
  want=$(sha256sum "$lock" | cut -d' ' -f1)
  have=$(cat "$stamp" 2>/dev/null || true)
  if [[ $want != "$have" ]]; then
    echo "install-deps: installing npm packages from ui/package-lock.json"
    (cd "$here/ui" && npm ci --no-audit --no-fund)
    echo "$want" >"$stamp"
  fi
fi
