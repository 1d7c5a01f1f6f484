#!/usr/bin/env bash
# Installs what is missing, builds the optimised tree and runs every
# benchmark; each prints its ratios against references timed in the same run.
# Arguments name benchmarks to run (default: all), e.g. stream_bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build-release.sh" "$@"
cd "$root/build/release/bench"
benches=("$@")
[ ${#benches[@]} -gt 0 ] || benches=(*_bench)
for b in "${benches[@]}"; do
  echo "== $b"
  "./$b"
done
