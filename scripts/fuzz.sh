#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with Debian's clang in
# build/fuzz, only they and what they link, and runs each for a while,
# keeping its corpus in build/fuzz/corpus/<target> and starting from the
# examples in fuzz/seeds/<target>.
#   scripts/fuzz.sh [-t SECONDS] [TARGET...]
# Default: 600 s each, every target. A crash stops that target and leaves
# its input as build/fuzz/crash-*; the script then exits non-zero. Each
# target's summary line gives executions per second, coverage (cov: edges,
# ft: features) and peak memory.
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
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$f" .cpp)")
  done
fi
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
    grep -E "^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)" "$build/$t.log" >&2 || true
    continue
  fi
  done_line=$(grep -E "^#[0-9]+.*DONE" "$build/$t.log" | tail -1)
  peak=$(sed -n 's/^stat::peak_rss_mb: *//p' "$build/$t.log")
  echo "$t: $(sed -n 's/.*exec\/s: \([0-9]*\).*/\1/p' <<<"$done_line") execs/s," \
    "cov $(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$done_line")," \
    "ft $(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$done_line"), peak RSS ${peak} MB"
done
exit $failed
