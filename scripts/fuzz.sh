#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang in build/fuzz and runs
# each for a while, keeping its corpus in build/fuzz/corpus/<target> and
# starting from the examples in fuzz/seeds/<target>.
#   scripts/fuzz.sh [-t SECONDS] [TARGET...]
# Default: 600 s each, every target. A crash stops that target and leaves
# its input as build/fuzz/crash-*; the script then exits non-zero.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=600
if [ "${1:-}" = "-t" ]; then
  seconds=$2
  shift 2
fi
"$root/scripts/install-deps.sh"

build="$root/build/fuzz"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(frame_decoder_fuzz relay_messages_fuzz config_fuzz chunk_fuzz)
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_FUZZ=ON -DQV_WERROR=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

failed=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  echo "== $t: ${seconds}s"
  seeds=()
  [ -d "$root/fuzz/seeds/$t" ] && seeds=("$root/fuzz/seeds/$t")
  if ! (cd "$build" && "./fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "$corpus" \
    "${seeds[@]}" 2>"$build/$t.log"); then
    failed=1
    echo "$t: FAILED, see $build/$t.log" >&2
  fi
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done)|^#[0-9]+.*DONE" "$build/$t.log" || true
done
exit $failed
