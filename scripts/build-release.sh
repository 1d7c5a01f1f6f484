#!/usr/bin/env bash
# Installs what is missing and builds the optimised tree (with benchmarks).
# Arguments name the targets to build (default: everything).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/release"
# Self-update trusts only the release keys built in. QV_RELEASE_KEYS (public
# keys in hexadecimal, ;-separated) names the real ones; without it this tree
# trusts a key generated into it, which the tests sign with: never ship that.
if [ -n "${QV_RELEASE_KEYS:-}" ]; then
  keys=(-DQV_RELEASE_KEYS="$QV_RELEASE_KEYS" -DQV_TEST_RELEASE_KEY=OFF)
else
  keys=(-DQV_RELEASE_KEYS= -DQV_TEST_RELEASE_KEY=ON)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON "${keys[@]}" >/dev/null
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build "$build" "${targets[@]}"
