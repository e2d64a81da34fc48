#!/usr/bin/env bash
# Configures and builds a folder: scripts/build.sh <build folder> [cmake --build arguments ...]
# Quiet when the build succeeds; when a step fails it names the step and shows the last lines of
# what it printed (the whole output stays in <build folder>/build.log), and exits non-zero.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
mkdir -p "$build"
log="$build/build.log"

run_step() {
  local name=$1
  shift
  local rc=0
  "$@" >"$log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "FAILED: the step \"$name\" ended with exit code $rc; its last lines (all of it in $log):" >&2
    tail -n 40 "$log" >&2
    exit "$rc"
  fi
}
run_step "configure the build folder $build" bash "$here/scripts/configure.sh" "$build"
run_step "build in $build" cmake --build "$build" -j "$(nproc)" "$@"
