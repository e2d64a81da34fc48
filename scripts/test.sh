#!/usr/bin/env bash
# Installs what is needed, builds the whole tree and runs every test; then runs the
# thread-heavy framework tests once more under AddressSanitizer and UBSan.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${KVZ_BUILD_DIR:-$here/build}
jobs=$(nproc)

bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" "$@")

if [ "${KVZ_SKIP_SANITIZE:-0}" != 1 ]; then
  asan="$build-asan"
  sanitized=(framework_task_tests framework_msg_tests pipeline_tests)
  # Programs run in part: their gtest filter.
  declare -A only=([pipeline_tests]='NullRun*')
  cmake -S "$here" -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DKVZ_SANITIZE=address,undefined >/dev/null
  cmake --build "$asan" -j "$jobs" --target "${sanitized[@]}"
  for t in "${sanitized[@]}"; do
    echo "== $t under AddressSanitizer/UBSan"
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$asan/bin/$t" --gtest_brief=1 \
      ${only[$t]:+--gtest_filter=${only[$t]}}
  done
fi
