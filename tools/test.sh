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

# Sanitizer run, part 1: a second build tree with AddressSanitizer and
# UndefinedBehaviorSanitizer for the native unit and integration tests.
sanitized=${MIROVANE_SANITIZE_BUILD_DIR:-$top/build-sanitize}
cmake -S "$top" -B "$sanitized" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIROVANE_SANITIZE=ON
cmake --build "$sanitized" -j "$jobs"

source "$top/tools/private-env.sh" tests
trap 'rm -rf "$scratch"' EXIT

# Tests that work the processor hold one of as many "cpu" slots as there are cores; those
# that mostly wait (the four long typed passages) hold none and run beside them.
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}]}]}\n' "$jobs" \
  >"$scratch/resources.json"
slots=(-j "$((jobs + 4))" --resource-spec-file "$scratch/resources.json")

status=0
# The build above has just made the interface in dist/: test it as built, not again.
(cd "$top/ui" && npm run --silent test:unit && npm run --silent test:browser) || status=1
dbus-run-session -- ctest --test-dir "$build" --output-on-failure "${slots[@]}" || status=1

# Sanitizer run, part 2: the same tests once more; the first fault ends its test. Leak
# reports are off: GTK, fontconfig and WebKit keep their caches until exit by design.
ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  dbus-run-session -- ctest --test-dir "$sanitized" -L 'unit|integration' --output-on-failure "${slots[@]}" || status=1
exit $status
