#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# Idempotent: when nothing is missing it only asks dpkg and returns in seconds.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git openssl
  libboost-dev libssl-dev libsodium-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  liburiparser-dev libturbojpeg0-dev libjpeg-dev libpng-dev
  libx11-dev libx11-xcb-dev libxcb-shm0-dev libxext-dev libxtst-dev libxrandr-dev libxdamage-dev libxfixes-dev
  xvfb x11-utils xdotool x11-apps xterm xfonts-base xclip
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev
  qt6-base-dev qt6-qpa-plugins
  librsvg2-bin help2man dpkg-dev fakeroot lintian systemd
  clang-16 libclang-rt-16-dev
  libtgowt-dev python3-aiortc
  chromium
  fonts-noto-cjk
  libgl-dev
  openbox trayer dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js and npm come with the machine (a newer build than Debian's, which
# would conflict); only check that they are there.
command -v npm >/dev/null || { echo "npm is required to build the browser viewer and for its tests" >&2; exit 1; }

# Browser tests drive Debian's chromium through playwright-core; never let it download a browser.
root=$(cd "$(dirname "$0")/.." && pwd)
# The lock file is copied into node_modules after each install, so a changed
# lock file installs again.
browser="$root/tests/browser"
if [ -f "$browser/package-lock.json" ] && ! cmp -s "$browser/package-lock.json" "$browser/node_modules/.qv-installed-lock"; then
  (cd "$browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
  cp "$browser/package-lock.json" "$browser/node_modules/.qv-installed-lock"
fi
# The browser viewer's cryptography (the @noble libraries) and the bundler
# that builds it into the served script.
web="$root/web"
if ! cmp -s "$web/package-lock.json" "$web/node_modules/.qv-installed-lock"; then
  (cd "$web" && npm ci --no-audit --no-fund --silent)
  cp "$web/package-lock.json" "$web/node_modules/.qv-installed-lock"
fi
