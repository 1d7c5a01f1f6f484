#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer test tree and runs every test
# in it, then the tests that need optimised programs in the release tree: the
# self-update end to end (sanitized executables are too large to be a release)
# and the Debian packages, built, installed and purged. Extra arguments go to ctest in the sanitizer tree only (for example:
# -L x11), and then the release tree is skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/asan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON >/dev/null
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A test that fails is run once more before the run counts as failed, so a
# rare race on a loaded machine does not block everything else; its first
# failure stays in the log ("***Failed" followed by "Passed") and is a bug to
# chase, not noise: the run names every such test at its end.
log="$build/ctest-last-run.log"
# ctest waits until nothing holds a test's output any more, even after it
# ended the test itself at its time limit, so one stray process left by a
# test would stall the run for good. The run is bounded instead (timeout ends
# ctest's whole process group), writes to a file (a pipe would stall the same
# way) and, when the bound ends it, names the tests that never finished.
set +e
(cd "$build" && exec timeout --kill-after=30s 30m ctest --output-on-failure -j2 --repeat until-pass:2 "$@") >"$log" 2>&1 &
ctest_pid=$!
tail -n +1 -f --pid="$ctest_pid" "$log" &
tail_pid=$!
wait "$ctest_pid"
status=$?
wait "$tail_pid"
set -e
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "ctest did not finish within 30 minutes; tests started and never finished:"
  sed -n -E 's/^ *Start +([0-9]+): .*$/\1/p' "$log" | sort -u >"$log.started"
  sed -n -E 's/^.*Test +#([0-9]+): .*$/\1/p' "$log" | sort -u >"$log.finished"
  comm -23 "$log.started" "$log.finished" | while read -r n; do grep -m1 -E "^ *Start +$n: " "$log"; done
fi
retried=$(sed -n -E 's/^.*Test +#[0-9]+: ([^ ]+) .*(\*\*\*|Exception).*$/\1/p' "$log" | sort -u)
report_retries() {
  [ -n "$retried" ] || return 0
  echo
  echo "Tests that failed at least once in this run (a retry may have passed):"
  echo "$retried" | sed 's/^/  /'
}
trap report_retries EXIT
[ "$status" -eq 0 ] || exit "$status"
[ $# -eq 0 ] || exit 0
"$root/scripts/build-release.sh" update_e2e_test
cd "$root/build/release"
ctest --output-on-failure -R UpdateEndToEnd
"$root/tests/packaging/package_test.sh"
# Every fuzz target briefly from its seeds, in a clang tree of its own, so a
# target that no longer builds or crashes at once fails the run;
# scripts/fuzz.sh alone is the long run.
"$root/scripts/fuzz.sh" -t 5
