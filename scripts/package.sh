#!/usr/bin/env bash
# Builds the Debian packages quvela and qvrelay from the optimised tree
# (build/release, the one the release tests use, so nothing is compiled
# twice) into build/release/packages and prints their paths, one a line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build-release.sh" package_files >&2
build="$root/build/release"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >&2)
ls "$build"/packages/*.deb
