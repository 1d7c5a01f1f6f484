#!/usr/bin/env bash
# Installs what is missing, builds qvagent and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build-release.sh"
exec "$root/build/release/src/app/qvagent" -h
