#!/usr/bin/env bash
# Developer's tool, not run by CI: repeats one end-to-end case to catch races that show once in
# tens of runs. Runs a test program with a gtest filter N times, several side by side, each run
# bounded by a watchdog, and prints how many runs ended, hung or failed (a test failure, such as
# a lost file or a second result line). A run whose datamover the test itself gave up on ("did
# not end") counts as hung. Logs of the runs that did not pass stay in the log folder.
#
#   scripts/soak.sh [-n runs] [-j parallel] [-t seconds] [-l logdir] <test program> <gtest filter>
#   scripts/soak.sh -n 30 -j 4 build/bin/e2e_tests 'RefusedStorage.ARefusedCommit*'
set -u

runs=30
parallel=4
limit=600
logdir=""

usage() {
    echo "usage: $0 [-n runs] [-j parallel] [-t seconds] [-l logdir] <test program> <gtest filter>" >&2
    exit 64
}

while getopts "n:j:t:l:h" opt; do
    case "$opt" in
        n) runs=$OPTARG ;;
        j) parallel=$OPTARG ;;
        t) limit=$OPTARG ;;
        l) logdir=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 2 ] || usage
program=$1
filter=$2
[ -x "$program" ] || { echo "$0: $program is not an executable" >&2; exit 64; }
for n in "$runs" "$parallel" "$limit"; do
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || usage
done
[ -n "$logdir" ] || logdir=$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX")
mkdir -p "$logdir"

# One run: the program under the watchdog (TERM at the limit, KILL 10 s later); its exit code
# goes beside its log.
one_run() {
    local i=$1
    timeout --kill-after=10 "$limit" "$program" --gtest_filter="$filter" --gtest_color=no \
        >"$logdir/run-$i.log" 2>&1
    echo $? >"$logdir/run-$i.rc"
}

active=0
for ((i = 1; i <= runs; i++)); do
    if [ "$active" -ge "$parallel" ]; then
        wait -n
        active=$((active - 1))
    fi
    one_run "$i" &
    active=$((active + 1))
done
wait

ended=0
hung=0
failed=0
for ((i = 1; i <= runs; i++)); do
    rc=$(cat "$logdir/run-$i.rc" 2>/dev/null || echo 255)
    log="$logdir/run-$i.log"
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] || grep -q "did not end" "$log"; then
        hung=$((hung + 1))
        echo "run $i: hung (exit $rc), log $log"
    elif [ "$rc" -ne 0 ] || ! grep -q "^\[  PASSED  \] [1-9]" "$log"; then
        failed=$((failed + 1))
        echo "run $i: failed (exit $rc), log $log"
    else
        ended=$((ended + 1))
        rm -f "$log" "$logdir/run-$i.rc"
    fi
done
echo "$filter: $runs runs: $ended ended, $hung hung, $failed failed or lost a file (logs in $logdir)"
[ "$hung" -eq 0 ] && [ "$failed" -eq 0 ]
