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
#
# How many tests run at once: most cases wait on the service's pauses, peers and child programs
# and use little processor time, so CTest runs KVZ_TEST_JOBS of them at once (default three per
# core this script may use: nproc, which a taskset narrows; at least two); the cases labelled
# "heavy" (cmake/kvz.cmake: they keep a processor busy or move much data) each take one slot of
# the resource file written here, half as many slots as cores (at least one), so that on a
# machine shared with other work they leave it cores. A case's own runs go a few per core at a
# time (tests/support/wait.h). CTest's limit of a case is its idle-machine limit times
# KVZ_TEST_TIME_SCALE (default: one more than the load per core as the tests start, at least
# two): only a hang reaches it. The sanitizer build runs at the lowest priority beside the tests,
# whose processors are mostly idle.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${KVZ_BUILD_DIR:-$here/build}
cores=$(nproc)
test_jobs=${KVZ_TEST_JOBS:-$((cores * 3 > 2 ? cores * 3 : 2))}
heavy_slots=$((cores / 2 > 1 ? cores / 2 : 1))

bash "$here/scripts/install-deps.sh"
bash "$here/scripts/check-layers.sh"
if [ "${KVZ_SKIP_FORMAT:-0}" != 1 ]; then
  bash "$here/scripts/check-format.sh"
fi
phase_start=$SECONDS
phase() {
  echo "== $1: $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}
bash "$here/scripts/build.sh" "$build"
phase "build"

busy=()
asan_build=""
end_busy() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
end_children() {
  end_busy
  if [ -n "$asan_build" ]; then
    kill -- "-$asan_build" 2>/dev/null || kill "$asan_build" 2>/dev/null || true
    wait "$asan_build" 2>/dev/null || true
  fi
}
trap end_children EXIT
trap 'end_children; exit 130' INT
trap 'end_children; exit 143' TERM

asan="$build-asan"
sanitized=(framework_task_tests framework_msg_tests pipeline_tests)
asan_log="$build/asan-build.log"
if [ "${KVZ_SKIP_SANITIZE:-0}" != 1 ]; then
  # Built beside the tests, at the lowest priority.
  set -m  # the build in a process group of its own, so that an early exit ends all of it
  # Unoptimised throughout, tests too (at -O1 the sanitizers make GCC warn falsely in the
  # standard library).
  (nice -n 19 bash "$here/scripts/configure.sh" "$asan" -DCMAKE_BUILD_TYPE=Debug \
     -DKVZ_SANITIZE=address,undefined -DKVZ_TEST_COMPILE_OPTIONS= &&
     nice -n 19 cmake --build "$asan" -j "$cores" --target "${sanitized[@]}") >"$asan_log" 2>&1 &
  asan_build=$!
  set +m
fi

for ((i = 0; i < ${KVZ_BUSY_LOOPS:-0} * cores; ++i)); do
  (while :; do :; done) &
  busy+=($!)
done
[ "${#busy[@]}" -eq 0 ] || echo "== ${#busy[@]} busy loops beside the tests"
resources="$build/ctest-resources.json"
printf '{"version":{"major":1,"minor":0},"local":[{"cpu":[{"id":"0","slots":%d}]}]}\n' "$heavy_slots" >"$resources"
if [ -z "${KVZ_TEST_TIME_SCALE:-}" ]; then
  load=$(cut -d ' ' -f 1 /proc/loadavg)
  KVZ_TEST_TIME_SCALE=$(awk -v l="$load" -v c="$cores" 'BEGIN { s = int(l / c + 0.999) + 1; print (s < 2 ? 2 : s) }')
fi
export KVZ_TEST_TIME_SCALE
(cd "$build" && ctest --output-on-failure -j "$test_jobs" --resource-spec-file "$resources" "$@")
end_busy
phase "ctest (-j $test_jobs, $heavy_slots heavy at once, limits x$KVZ_TEST_TIME_SCALE)"

if [ "${KVZ_SKIP_SANITIZE:-0}" != 1 ]; then
  if ! wait "$asan_build"; then
    asan_build=""
    cat "$asan_log"
    exit 1
  fi
  asan_build=""
  # Programs run in part: their gtest filter.
  declare -A only=([pipeline_tests]='NullRun*')
  for t in "${sanitized[@]}"; do
    echo "== $t under AddressSanitizer/UBSan"
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$asan/bin/$t" --gtest_brief=1 \
      ${only[$t]:+--gtest_filter=${only[$t]}}
  done
  phase "sanitizers (after the tests)"
fi

if [ "${KVZ_TSAN:-0}" = 1 ]; then
  tsan="$build-tsan"
  bash "$here/scripts/configure.sh" "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVZ_SANITIZE=thread
  cmake --build "$tsan" -j "$cores" --target kvzor_tests e2e_tests
  echo "== concurrent database jobs under ThreadSanitizer"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$tsan/bin/kvzor_tests" --gtest_brief=1 \
    --gtest_filter='DatabaseRoad.TwoBackupsAndAToolRequestRunAtTheSameTime:DatabaseRoad.TwoRestoresRunAtTheSameTime:Bridge.TwoThreadsEachSeeTheirOwnInstance'
  # Restores side by side against one service, through datamover: a race ends a datamover with
  # ThreadSanitizer's exit code, which fails its run.
  echo "== parallel restores through datamover under ThreadSanitizer"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$tsan/bin/e2e_tests" --gtest_brief=1 \
    --gtest_filter='DatamoverProfiles.*:DatamoverRestoreRetry.OneRefusedReadIsRetriedAndEveryFileIsRestoredOnce'
fi
