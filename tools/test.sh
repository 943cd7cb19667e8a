#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
# Tests run with a private HOME/XDG tree and their own D-Bus session; tests that need a
# display or a bus name start private ones themselves.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh"
build=${MIROVANE_BUILD_DIR:-$top/build}
jobs=$(nproc)
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"

scratch=$(mktemp -d /tmp/mirovane-tests.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch"/{home,data,config,cache,runtime}
chmod 700 "$scratch/runtime"
export HOME=$scratch/home XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config \
       XDG_CACHE_HOME=$scratch/cache XDG_RUNTIME_DIR=$scratch/runtime
export NO_AT_BRIDGE=1 GTK_A11Y=none
unset DISPLAY WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

status=0
# The build above has just made the interface in dist/: test it as built, not again.
(cd "$top/ui" && npm run --silent test:unit && npm run --silent test:browser) || status=1
dbus-run-session -- ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=1
exit $status
