#!/usr/bin/env bash
# Configures a build folder: scripts/configure.sh <build folder> [cmake arguments ...]
# Ninja when it is installed, else make; a folder configured before keeps its generator. Under CI
# (CI=true) the build is made to run the tests once: no debug information (nothing reads it), the
# system optimised as in RelWithDebInfo (-O2), the test programs' own sources with -O1 (most of
# the build's time goes to them, little of the tests' time) and one precompiled header for them.
# Arguments given win over these.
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
  args+=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
    -DKVZ_TEST_COMPILE_OPTIONS=-O1 -DKVZ_TEST_PCH=ON)
else
  args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
cmake -S "$here" -B "$build" "${args[@]}" "$@" >/dev/null
