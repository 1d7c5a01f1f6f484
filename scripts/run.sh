#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole system here: qvrelay on
# loopback (with accounts in test mode and a release folder), and qvagent
# hosting this screen through it.
#
#   ./scripts/run.sh [qvagent flags]            the window application when a
#                                               display can be opened, else the
#                                               headless host and the browser
#                                               viewer on a private Xvfb
#   ./scripts/run.sh -headless [qvagent flags]  the headless host, always
#   ./scripts/run.sh -lan [qvagent flags]       LAN mode: qvagent serves the viewer
#
# Flags such as -view-only go to qvagent. QV_RELAY_ADDR (default
# 127.0.0.1:7901) is where qvrelay listens. The relay's database, accounts
# file and release folder and qvagent's configuration live in
# ${XDG_STATE_HOME:-~/.local/state}/quvela-run, so the device ID stays the
# same from run to run and the user's own configuration is left alone. Ctrl-C
# (or closing the window) ends everything this script started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build-release.sh" qvagent qvrelay
agent="$root/build/release/src/app/qvagent"
relay="$root/build/release/src/qvrelay/qvrelay"

lan=false
if [ "${1:-}" = "-lan" ] || [ "${1:-}" = "--lan" ]; then
  lan=true
  shift
fi

pids=()
scratch=$(mktemp -d)
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to 20 s for a line matching the extended regex $2 in file $1 and
# prints it; $3 is the process that writes the file.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 line
  for _ in $(seq 200); do
    line=$(grep -m1 -E "$pattern" "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then
      printf '%s\n' "$line"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "no line matching '$pattern'; the output was:" >&2
  cat "$file" >&2
  return 1
}

headless=$lan
for arg in "$@"; do
  case "$arg" in -headless | --headless) headless=true ;; esac
done
display_usable=false
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then display_usable=true; fi
$display_usable || headless=true

if ! $display_usable; then
  echo "no usable display (DISPLAY=${DISPLAY:-}); starting a private Xvfb"
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x720x24 3>"$scratch/display" 2>"$scratch/xvfb.log" &
  pids+=($!)
  wait_for_line "$scratch/display" '^[0-9]+' "${pids[0]}" >/dev/null
  export DISPLAY=":$(head -n1 "$scratch/display")"
  xterm -geometry 100x30+40+40 &
  pids+=($!)
  xclock -geometry 240x240+960+60 -update 1 &
  pids+=($!)
  echo "private display $DISPLAY"
fi

if $lan; then
  "$agent" -lan -headless "$@" &
  agent_pid=$!
  pids+=("$agent_pid")
  echo "open the address qvagent prints (it carries this run's access key) in a browser; Ctrl-C stops"
else
  state="${XDG_STATE_HOME:-$HOME/.local/state}/quvela-run"
  mkdir -p -m 0700 "$state" "$state/release"
  # Accounts in test mode: any phone number signs in with the code 246810,
  # the hint the window shows. The secret is made once, here.
  if [ ! -f "$state/accounts.json" ]; then
    (umask 077 && printf '{"secret": "%s", "devCode": "246810"}\n' "$(head -c 24 /dev/urandom | base64)" \
      >"$state/accounts.json")
  fi
  relay_addr="${QV_RELAY_ADDR:-127.0.0.1:7901}"
  "$relay" -addr "$relay_addr" -db "$state/relay.db" -accounts "$state/accounts.json" \
    -release-dir "$state/release" 2>"$state/qvrelay.log" &
  pids+=($!)
  wait_for_line "$state/qvrelay.log" 'listening on' "${pids[-1]}" >/dev/null
  server="http://$relay_addr"
fi

if ! $headless; then
  XDG_CONFIG_HOME="$state/config" XDG_DATA_HOME="$state/data" "$agent" -server "$server" "$@" &
  agent_pid=$!
  pids+=("$agent_pid")
  cat <<EOF
The quvela window is open on $DISPLAY and hosts this screen through qvrelay
at $server. Sign in with any phone number and the code 246810. Publish an
update to try the update page:
  $relay publish -release-dir $state/release -version 9.9.9 \
    -sign-key $root/build/release/test-release-key/release.key linux-amd64=$agent
qvrelay logs to $state/qvrelay.log, qvagent to $state/config/quvela/logs/agent.log.
Close the window or press Ctrl-C to stop.
EOF
elif ! $lan; then
  # qvagent's standard error carries the password, so it goes through a
  # private pipe to this terminal and never into a file.
  mkfifo -m 0600 "$scratch/agent.err"
  XDG_CONFIG_HOME="$state/config" XDG_DATA_HOME="$state/data" \
    "$agent" -headless -server "$server" "$@" 2>"$scratch/agent.err" &
  agent_pid=$!
  pids+=("$agent_pid")
  exec {agent_err}<"$scratch/agent.err"
  id="" password=""
  deadline=$((SECONDS + 30))
  while [ -z "$id" ] || [ -z "$password" ]; do
    if ! IFS= read -r -t 1 -u "$agent_err" line; then
      kill -0 "$agent_pid" 2>/dev/null || { echo "qvagent ended before it registered" >&2; exit 1; }
      [ "$SECONDS" -lt "$deadline" ] || { echo "qvagent did not register within 30 s" >&2; exit 1; }
      continue
    fi
    printf '%s\n' "$line" >&2
    case "$line" in
      *"设备 ID = "*) id=${line##*= } ;;
      *"访问密码 = "*) password=${line##*= } ;;
    esac
  done
  cat <&"$agent_err" >&2 &
  pids+=($!)
  cat <<EOF

This screen ($DISPLAY) is hosted through qvrelay at $server
  device ID:        $id
  access password:  $password
  browser viewer:   $server/?id=$id (type the access password there)
qvrelay logs to $state/qvrelay.log. Ctrl-C stops.
EOF
fi

set +e
wait "$agent_pid"
status=$?
set -e
exit "$status"
