#!/usr/bin/env bash
# CI check that a second run of the set-up does no work.
#   check-rerun.sh deps    runs tools/install-deps.sh twice; fails when the second run
#                          installs anything or asks a package manager anything.
#   check-rerun.sh build   builds the tree tools/test.sh built once more; fails when
#                          anything (the interface above all) is rebuilt.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIROVANE_BUILD_DIR:-$top/build}
scratch=$(mktemp -d /tmp/mirovane-rerun.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

case ${1:-} in
  deps)
    "$top/tools/install-deps.sh"
    # Package managers that answer nothing but a note that they were asked.
    mkdir "$scratch/bin"
    for tool in apt-get apt aptitude npm npx sudo; do
      printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$tool" "$scratch/asked" >"$scratch/bin/$tool"
      chmod +x "$scratch/bin/$tool"
    done
    if ! PATH=$scratch/bin:$PATH "$top/tools/install-deps.sh" >"$scratch/out" 2>&1; then
      cat "$scratch/out"
      echo "check-rerun: the second tools/install-deps.sh failed" >&2
      exit 1
    fi
    if [[ -s $scratch/asked ]] || grep -q '^install-deps: installing' "$scratch/out"; then
      cat "$scratch/out" "$scratch/asked" 2>/dev/null || true
      echo "check-rerun: the second tools/install-deps.sh installed or asked for packages" >&2
      exit 1
    fi
    echo "check-rerun: the second tools/install-deps.sh did nothing"
    ;;
  build)
    out=$(cmake --build "$build" -j "$(nproc)" 2>&1)
    if ! grep -qx 'ninja: no work to do.' <<<"$out"; then
      echo "$out"
      echo "check-rerun: building $build again did work" >&2
      exit 1
    fi
    echo "check-rerun: building again did nothing"
    ;;
  *)
    echo "usage: check-rerun.sh deps|build" >&2
    exit 2
    ;;
esac
