#!/usr/bin/env bash
# Runs the tests again and again on two processor cores that a second process keeps busy,
# as on a loaded two-core machine: a test whose outcome hangs on timing shows up here.
#   test-under-load.sh [ROUNDS [E2E_ROUNDS]]
# runs ROUNDS rounds (default 10) of the unit and integration labels, then E2E_ROUNDS
# (default 3) of the end-to-end label, on an already built tree (MIROVANE_BUILD_DIR,
# default build/). MIROVANE_LOAD_CORES picks the two cores (default: the last two) and
# MIROVANE_LOAD_WORKERS how many busy loops share them (default 2), and
# MIROVANE_LOAD_CTEST_ARGS adds CTest arguments (-R Store, say). Each round's log is
# kept in the folder printed at the start; a round also fails when a process it started
# (an X server, a bus, a sound server) outlives it, and such processes are ended.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIROVANE_BUILD_DIR:-$top/build}
rounds=${1:-10}
e2e_rounds=${2:-3}
last=$(($(nproc --all) - 1))
cores=${MIROVANE_LOAD_CORES:-$((last - 1)),$last}
workers=${MIROVANE_LOAD_WORKERS:-2}
read -r -a extra <<<"${MIROVANE_LOAD_CTEST_ARGS:-}"

[[ -f $build/CTestTestfile.cmake ]] || { echo "test-under-load: no built tree in $build (run tools/test.sh first)" >&2; exit 2; }
command -v stress-ng >/dev/null || { echo "test-under-load: stress-ng is missing (tools/install-deps.sh installs it)" >&2; exit 2; }

logs=$(mktemp -d /tmp/mirovane-load.XXXXXX)
scratch=$logs/scratch
echo "test-under-load: cores $cores, $workers busy loops, logs in $logs"

taskset -c "$cores" stress-ng --cpu "$workers" --quiet &
stress=$!
round_sid=
# Ended or interrupted: the busy loops go, and so does what the running round started.
finish() {
  kill "$stress" 2>/dev/null || true
  wait "$stress" 2>/dev/null || true
  if [[ -n $round_sid ]]; then
    ps -eo pid=,sid= | awk -v sid="$round_sid" '$2 == sid {print $1}' | xargs -r kill 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap finish EXIT
trap 'exit 130' INT TERM

# Two "cpu" slots, as tools/test.sh gives one per core; tests that mostly wait take none.
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": 2}]}]}\n' >"$logs/resources.json"

# CTest lists a test binary's tests when it first runs it after a build, writing the list
# into the tree: two runs doing that at once read each other's half-written lists. The
# lists are made here once, one run at a time, so that runs on the same tree only read.
flock "$build/.test-lists.lock" ctest --test-dir "$build" -N >/dev/null

# The processes of a finished round: those whose session is the round's.
# A zombie has ended; only its reaping is left to whoever adopted it.
leftovers() { ps -eo pid=,sid=,stat=,args= | awk -v sid="$1" '$2 == sid && $3 !~ /^Z/ {print}'; }

clean=0 failed=0
run_rounds() {
  local label=$1 count=$2 name=$3
  for ((i = 1; i <= count; i++)); do
    local log=$logs/$name-$i.log status=0
    rm -rf "$scratch"
    mkdir -p "$scratch"/{home,data,config,cache,runtime}
    chmod 700 "$scratch/runtime"
    # Each round in a session of its own (setsid, whose id is then the round's first
    # process's), with a fresh private HOME and XDG tree: what is left in that session
    # once CTest has ended outlived its test.
    env -u DISPLAY -u WAYLAND_DISPLAY HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" \
      XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime" \
      NO_AT_BRIDGE=1 GTK_A11Y=none \
      setsid taskset -c "$cores" dbus-run-session -- \
      ctest --test-dir "$build" -L "$label" --output-on-failure -j 6 --resource-spec-file "$logs/resources.json" \
      "${extra[@]}" >"$log" 2>&1 &
    local sid=$!
    round_sid=$sid
    wait "$sid" || status=1
    round_sid=
    # The round's own session bus may have activated the accessibility bus, which outlives
    # it: that one is ended without failing the round.
    leftovers "$sid" | awk '/at-spi/ {print $1}' | xargs -r kill 2>/dev/null || true
    local left
    left=$(leftovers "$sid" | grep -v at-spi || true)
    if [[ -n $left ]]; then
      status=1
      { echo "test-under-load: left behind by this round:"; echo "$left"; } | tee -a "$log"
      awk '{print $1}' <<<"$left" | xargs -r kill 2>/dev/null || true
    fi
    local summary
    summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary")
    if ((status == 0)); then
      clean=$((clean + 1))
      echo "test-under-load: $name round $i clean: $summary"
    else
      failed=$((failed + 1))
      echo "test-under-load: $name round $i FAILED: $summary (log: $log)"
      grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|Subprocess|SEGFAULT|Not Run|Exception)' "$log" || true
    fi
  done
}

((rounds > 0)) && run_rounds 'unit|integration' "$rounds" unit-integration
((e2e_rounds > 0)) && run_rounds e2e "$e2e_rounds" e2e
echo "test-under-load: $clean rounds clean, $failed failed"
((failed == 0))
