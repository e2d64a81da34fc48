#!/usr/bin/env bash
# Installs what is needed, builds the whole tree and runs every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${KVZ_BUILD_DIR:-$here/build}

bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
