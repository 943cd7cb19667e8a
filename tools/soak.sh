#!/usr/bin/env bash
# Runs the real client through a long series of dictations on a private desktop (X
# server, session bus, PulseAudio microphone, loopback back end, a GTK 3 window receiving
# the text) and prints, every 20 dictations, whether it lives, how many passages were
# typed exactly, and its threads, descriptors and resident memory.
#
#   tools/soak.sh [--cores LIST] [--load N] [bench_soak options]
#
#   --cores LIST  pin the client and the rig to these processors (taskset -c, e.g. 2,3)
#   --load N      keep N processor workers (stress-ng --cpu N) busy on the same processors,
#                 as a desktop that compiles or plays video meanwhile
#   bench_soak options: --dictations N (200) --every-ms MS (4500) --hold-ms MS (3000)
#                 --report-every K (20) --transcript-after FRAMES (3) --polish-after FRAMES (7)
#                 --receiver-busy-ms MS (0) --plain (ASCII results only)
#                 --client PATH (another build of the client, e.g. an older one)
#
# Builds what it needs in build/ (MIROVANE_BUILD_DIR) first. Exits 1 on a crash or a
# passage typed wrong.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIROVANE_BUILD_DIR:-$top/build}
cores="" load=0 args=()
while (($#)); do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done

[[ -f $build/build.ninja ]] || cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target bench_soak

source "$top/tools/private-env.sh" soak
stress_pid=""
cleanup() {
  if [[ -n $stress_pid ]]; then kill "$stress_pid" 2>/dev/null; wait "$stress_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

pin=()
[[ -n $cores ]] && pin=(taskset -c "$cores")
if ((load > 0)); then
  "${pin[@]}" stress-ng --cpu "$load" --quiet &
  stress_pid=$!
fi
status=0
"${pin[@]}" dbus-run-session -- "$build/bench/bench_soak" "${args[@]}" || status=$?
exit $status
