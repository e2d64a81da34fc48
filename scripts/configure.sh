#!/usr/bin/env bash
# Configures a build folder: scripts/configure.sh <build folder> [cmake arguments ...]
# Ninja when it is installed (it starts the next compile at once and links less often than make
# does), else make; a folder configured before keeps its generator. Under CI (CI=true) nothing
# uses debug information, so the build leaves it out: optimised as RelWithDebInfo, without -g.
# Arguments given win over these defaults.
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
  args+=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG")
else
  args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
cmake -S "$here" -B "$build" "${args[@]}" "$@" >/dev/null
