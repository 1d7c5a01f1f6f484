#!/usr/bin/env bash
# The Debian packages as an administrator meets them: built from this tree,
# checked by lintian, installed, their programs run from where they were
# installed (qvrelay as its unit runs it, qvagent registering with it and
# refusing to update itself), then purged without leaving files behind.
# Installs and removes packages on this computer, so it needs root (sudo
# otherwise). Network traffic stays on loopback.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || exec sudo -- "$0" "$@"
root=$(cd "$(dirname "$0")/../.." && pwd)

readonly kWait=60 # seconds for any one step
packages=(quvela qvrelay)
work=$(mktemp -d /tmp/qv-package-test.XXXXXX)
# Read by the service user and by nobody.
chmod 0755 "$work"
pids=()
installed=0

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Ends `pid` (started here) with SIGTERM, waiting up to $2 seconds before
# SIGKILL; its exit status.
stop() {
  local pid=$1 limit=$2 status=0 i
  for i in "${!pids[@]}"; do [ "${pids[i]}" != "$pid" ] || unset 'pids[i]'; done
  kill -TERM "$pid" 2>/dev/null || true
  if ! timeout "$limit" tail --pid="$pid" -s 0.1 -f /dev/null; then
    echo "process $pid ignored SIGTERM for ${limit}s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" || status=$?
  return "$status"
}

cleanup() {
  local pid
  for pid in $(printf '%s\n' "${pids[@]}" | tac); do stop "$pid" 10 >/dev/null 2>&1 || true; done
  if [ "$installed" -eq 1 ]; then dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a command in the background with its standard output and error on a
# pipe this shell reads with read_until; sets `started_pid` and `started_fd`.
start() {
  local fifo
  fifo=$(mktemp -u "$work/out.XXXXXX")
  mkfifo "$fifo"
  "$@" >"$fifo" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  exec {started_fd}<"$fifo"
}

# Reads lines from fd $1 until one contains $2 and prints that line; gives up
# after $kWait seconds or at the end of the output. Every line read is copied
# to standard error, which is where a failure's story is told.
read_until() {
  local fd=$1 text=$2 deadline=$((SECONDS + kWait)) line
  while ((SECONDS < deadline)); do
    IFS= read -r -t $((deadline - SECONDS)) -u "$fd" line || break
    printf '  | %s\n' "$line" >&2
    if [[ $line == *"$text"* ]]; then
      printf '%s\n' "$line"
      return 0
    fi
  done
  fail "no line containing '$text' within ${kWait}s"
}

for p in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    fail "$p is installed already; this test installs and purges it itself"
  fi
done

echo "== build"
mapfile -t debs < <("$root/scripts/package.sh")
[ ${#debs[@]} -eq 2 ] || fail "expected two packages, got: ${debs[*]}"
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "$name: Depends: $depends"
  # Worked out from the executable, so the C library is always there, with a version.
  [[ $depends == *"libc6 (>= "* ]] || fail "$name: no libc6 dependency from dpkg-shlibdeps"
  # What no linker sees: the service user made by postinst, Qt's X11 plugin.
  [[ $name != qvrelay || $depends == *adduser* ]] || fail "qvrelay does not depend on adduser"
  [[ $name != quvela || $depends == *qt6-qpa-plugins* ]] || fail "quvela does not depend on qt6-qpa-plugins"
done

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" || fail "lintian reports errors"

echo "== install"
apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=$kWait "${debs[@]}" >/dev/null
installed=1
files_before=()
for p in "${packages[@]}"; do
  while IFS= read -r f; do
    if [ -f "$f" ] && [ ! -L "$f" ]; then files_before+=("$f"); fi
  done < <(dpkg -L "$p")
done

unit=/lib/systemd/system/qvrelay.service
conf=/etc/qvrelay/qvrelay.conf
for f in /usr/bin/qvagent /usr/bin/qvrelay /usr/share/applications/quvela.desktop \
  /usr/share/icons/hicolor/scalable/apps/quvela.svg "$unit" "$conf"; do
  [ -f "$f" ] || fail "$f not installed"
done
dpkg-query -W -f='${Conffiles}\n' qvrelay | grep -q "^ $conf " || fail "$conf is not a conffile"
icons=0
for png in /usr/share/icons/hicolor/*x*/apps/quvela.png; do
  size=$(basename "$(dirname "$(dirname "$png")")")
  file "$png" | grep -q "PNG image data, ${size%x*} x ${size#*x}," || fail "$png is not a $size PNG: $(file "$png")"
  icons=$((icons + 1))
done
[ "$icons" -ge 8 ] || fail "only $icons PNG icon sizes installed"

echo "== unit"
# Unknown keys and values are only warnings to it, but mistakes all the same.
# (Its look at the manual page would leave a formatted copy in man's cache.)
[ -f /usr/share/man/man1/qvrelay.1.gz ] || fail "the unit's manual page is not installed"
verify=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify $unit: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify $unit: $verify"

# The service's user and state folder, as postinst made them.
user=$(sed -n 's/^User=//p' "$unit")
[ "$user" = qvrelay ] || fail "unit runs as '$user'"
[ "$(getent passwd qvrelay | cut -d: -f3)" -lt 1000 ] || fail "qvrelay is not a system user"
[ "$(stat -c %U:%a /var/lib/qvrelay)" = qvrelay:750 ] || fail "/var/lib/qvrelay is $(stat -c %U:%a /var/lib/qvrelay)"

# The unit's command with the flags of the default configuration, split on
# white space as systemd splits an unbraced $VARIABLE.
value=$(sed -n 's/^QVRELAY_FLAGS=//p' "$conf")
value=${value#\"}
value=${value%\"}
read -ra default_flags <<<"$value"
read -ra exec_words <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
command=()
for w in "${exec_words[@]}"; do
  # shellcheck disable=SC2016 # the unit's words, not this shell's variable
  if [ "$w" = '$QVRELAY_FLAGS' ]; then command+=("${default_flags[@]}"); else command+=("$w"); fi
done
echo "unit command: ${command[*]}"
addr=
for ((i = 0; i < ${#command[@]} - 1; i++)); do
  if [ "${command[i]}" = -addr ]; then addr=${command[i + 1]}; fi
done
# Installing starts the service, so until the operator chooses otherwise it
# must listen on loopback only.
[[ $addr == 127.0.0.1:* ]] || fail "the default configuration listens on '$addr', not on loopback only"

echo "== qvagent"
qvagent_h=$(/usr/bin/qvagent -h 2>&1) || fail "qvagent -h exited with $?"
[[ $qvagent_h == *-check-update* ]] || fail "qvagent -h lists no flags: $qvagent_h"

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -noreset -nolisten tcp +extension MIT-SHM 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
exec {display_fd}<"$work/display"
# Xvfb writes its display number once it accepts connections.
IFS= read -r -t $kWait -u "$display_fd" display || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
agent_env=(env -u LOCALAPPDATA DISPLAY=":$display" XDG_CONFIG_HOME="$work/root/config" XDG_DATA_HOME="$work/root/data")

# The window application's previews, where this build has them.
if preview=$("${agent_env[@]}" timeout $kWait /usr/bin/qvagent -preview-dir "$work/preview" 2>&1); then
  count=$(find "$work/preview" -maxdepth 1 -name '*.png' | wc -l)
  [ "$count" -eq 8 ] || fail "qvagent -preview-dir made $count PNG files, not 8"
elif [[ $preview == *"not available in this build"* ]]; then
  echo "SKIP previews: $preview"
else
  fail "qvagent -preview-dir: $preview"
fi

echo "== qvrelay and a host"
# A release newer than the installed qvagent, for the update check below.
next="$(($(/usr/bin/qvagent -version | sed -n 's/^quvela \([0-9]*\)\..*/\1/p') + 1)).0.0"
# Signed with the key the packaged build trusts (this tree's test key).
/usr/bin/qvrelay publish -release-dir "$work/release" -version "$next" \
  -sign-key "$root/build/release/test-release-key/release.key" linux-amd64=/usr/bin/qvagent >/dev/null
# As the unit runs it, except on a port of the system's choosing (the default
# one may be taken) and with the release folder.
start setpriv --reuid="$user" --regid="$user" --init-groups -- \
  "${command[@]}" -addr 127.0.0.1:0 -release-dir "$work/release"
relay_pid=$started_pid
relay_out=$started_fd
listening=$(read_until "$relay_out" "listening on")
server="http://127.0.0.1:${listening##*:}"
[ "$(curl -fsS --max-time $kWait "$server/healthz")" = ok ] || fail "$server/healthz"
[ "$(stat -c %U /var/lib/qvrelay/relay.db)" = qvrelay ] || fail "the device database is not the service's"

start "${agent_env[@]}" /usr/bin/qvagent -headless -relay-only -server "$server"
agent_pid=$started_pid
id_line=$(read_until "$started_fd" "relay: 设备 ID = ")
id=${id_line##* = }
read_until "$relay_out" "host $id registered from 127.0.0.1" >/dev/null
stop "$agent_pid" $kWait || fail "qvagent -headless did not stop cleanly"

echo "== package-managed update"
# A user who cannot write /usr/bin is told to update through the package
# manager, and nothing is downloaded.
mkdir -p "$work/nobody"
chown nobody "$work/nobody"
digest=$(sha256sum </usr/bin/qvagent)
status=0
update=$(timeout $kWait setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
  env -u LOCALAPPDATA HOME="$work/nobody" XDG_CONFIG_HOME="$work/nobody/config" XDG_DATA_HOME="$work/nobody/data" \
  /usr/bin/qvagent -check-update -server "$server" 2>&1) || status=$?
printf '  | %s\n' "$update" >&2
[ "$status" -eq 1 ] || fail "qvagent -check-update as nobody exited with $status"
[[ $update == *"更新服务上的版本：$next"* ]] || fail "the update check did not reach the service"
[[ $update == *"此版本由系统软件包管理，请通过软件包管理器更新"* ]] || fail "no package-manager refusal"
[ -z "$(find "$work/nobody" -path '*/updates/*' -type f)" ] || fail "an update was downloaded"
[ "$(sha256sum </usr/bin/qvagent)" = "$digest" ] || fail "/usr/bin/qvagent changed"

stop "$relay_pid" $kWait || fail "qvrelay did not stop cleanly on SIGTERM"
read_until "$relay_out" "qvrelay: stopped" >/dev/null

echo "== purge"
dpkg --purge "${packages[@]}" >/dev/null
installed=0
for f in "${files_before[@]}"; do
  [ ! -e "$f" ] || fail "$f is left after purge"
done
# Nor anything the maintainer scripts made, outside the state folder.
left=$(find /etc /usr /lib /var /opt -path /var/lib/qvrelay -prune -o \( -name '*qvrelay*' -o -name '*quvela*' \) -print)
[ -z "$left" ] || fail "left after purge: $left"
echo "PASS"
