#!/usr/bin/env bash
# Installs what is needed, checks the layer order and the formatting, builds the whole tree and
# runs every test; then runs the thread-heavy framework tests once more under AddressSanitizer and
# UBSan. KVZ_SKIP_FORMAT=1 skips the format check, KVZ_SKIP_SANITIZE=1 the sanitizer run.
# KVZ_TSAN=1 adds a ThreadSanitizer build (KVZ_SANITIZE=thread) and runs the service's concurrent
# database jobs (backups and restores) and configuration-tool requests in it: the real kestel, its
# in-process bridge and database and the vendor library, which report any data race into the
# service's output; then parallel restores through datamover against one service.
# KVZ_BUSY_LOOPS=N runs N busy loops per core beside the tests (as on a loaded machine), ended
# when the tests end, however they end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${KVZ_BUILD_DIR:-$here/build}
jobs=$(nproc)
# Most end-to-end tests wait on the service's pauses rather than the processor: twice as many at once.
test_jobs=$((jobs * 2))

bash "$here/scripts/install-deps.sh"
bash "$here/scripts/check-layers.sh"
if [ "${KVZ_SKIP_FORMAT:-0}" != 1 ]; then
  bash "$here/scripts/check-format.sh"
fi
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
busy=()
end_busy() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap end_busy EXIT
trap 'end_busy; exit 130' INT
trap 'end_busy; exit 143' TERM
for ((i = 0; i < ${KVZ_BUSY_LOOPS:-0} * jobs; ++i)); do
  (while :; do :; done) &
  busy+=($!)
done
[ "${#busy[@]}" -eq 0 ] || echo "== ${#busy[@]} busy loops beside the tests"
(cd "$build" && ctest --output-on-failure -j "$test_jobs" "$@")
end_busy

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

if [ "${KVZ_TSAN:-0}" = 1 ]; then
  tsan="$build-tsan"
  cmake -S "$here" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVZ_SANITIZE=thread >/dev/null
  cmake --build "$tsan" -j "$jobs" --target kvzor_tests e2e_tests
  echo "== concurrent database jobs under ThreadSanitizer"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$tsan/bin/kvzor_tests" --gtest_brief=1 \
    --gtest_filter='DatabaseRoad.TwoBackupsAndAToolRequestRunAtTheSameTime:DatabaseRoad.TwoRestoresRunAtTheSameTime:Bridge.TwoThreadsEachSeeTheirOwnInstance'
  # Restores side by side against one service, through datamover: a race ends a datamover with
  # ThreadSanitizer's exit code, which fails its run.
  echo "== parallel restores through datamover under ThreadSanitizer"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$tsan/bin/e2e_tests" --gtest_brief=1 \
    --gtest_filter='DatamoverProfiles.*:DatamoverRestoreRetry.OneRefusedReadIsRetriedAndEveryFileIsRestoredOnce'
fi
