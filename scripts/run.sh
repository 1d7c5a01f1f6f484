#!/usr/bin/env bash
# Installs what is missing, builds qvagent and serves this screen to a browser
# in LAN mode. Without a display that can be opened it starts a private Xvfb
# with an xterm and a clock on it. Extra arguments go to qvagent (such as
# -view-only, or -addr :7900 to allow other computers). Ctrl-C ends everything
# this script started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build-release.sh"
agent="$root/build/release/src/app/qvagent"

pids=()
scratch=""
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
  [ -z "$scratch" ] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  echo "no usable display (DISPLAY=${DISPLAY:-}); starting a private Xvfb"
  scratch=$(mktemp -d)
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x720x24 3>"$scratch/display" 2>"$scratch/xvfb.log" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$scratch/display" ] && break
    kill -0 "${pids[0]}" 2>/dev/null || { cat "$scratch/xvfb.log" >&2; exit 1; }
    sleep 0.1
  done
  [ -s "$scratch/display" ] || { echo "Xvfb did not report a display" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$scratch/display")"
  xterm -geometry 100x30+40+40 &
  pids+=($!)
  xclock -geometry 240x240+960+60 -update 1 &
  pids+=($!)
  echo "private display $DISPLAY"
fi

"$agent" -lan -headless "$@" &
agent_pid=$!
pids+=("$agent_pid")
echo "open the address qvagent prints (it carries this run's access key) in a browser; Ctrl-C stops"
set +e
wait "$agent_pid"
status=$?
set -e
exit "$status"
