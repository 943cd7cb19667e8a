#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the client and starts it with the arguments
# given. Once set up, a second start with nothing changed installs nothing, rebuilds
# nothing and needs no network.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh"
build=${MIROVANE_BUILD_DIR:-$top/build}
# Configure once; after that the build re-runs CMake by itself when a CMakeLists changes.
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j "$(nproc)" --target mirovane

# The same rule the client follows for its data directory.
if [[ ${XDG_DATA_HOME:-} == /* ]]; then data=$XDG_DATA_HOME; else data=$HOME/.local/share; fi
echo "launch: data in $data/com.mirovane.client; log filter MIROVANE_LOG=${MIROVANE_LOG:-(unset: errors only)}, e.g. MIROVANE_LOG=info ./tools/launch.sh"
exec "$build/mirovane" "$@"
