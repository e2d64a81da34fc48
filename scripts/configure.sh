#!/usr/bin/env bash
# Configures a build folder: scripts/configure.sh <build folder> [cmake arguments ...]
# Ninja when it is installed, else make; a folder configured before keeps its generator. The build's
# flags are CMakeLists.txt's own, the same on every road; under CI (CI=true) it only leaves out the
# debug information, which nothing there reads. Arguments given win over these.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift

args=()
if [ -f "$build/CMakeCache.txt" ]; then
  :  # the generator is the folder's own
elif command -v ninja >/dev/null 2>&1; then
  args+=(-G Ninja)
fi
if [ "${CI:-}" = true ]; then
  args+=(-DKVZ_DEBUG_INFO=OFF)
fi
cmake -S "$here" -B "$build" "${args[@]}" "$@" >/dev/null
