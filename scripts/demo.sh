#!/usr/bin/env bash
# Installs what is needed, builds, and runs the longest part of a backup road that exists:
# a store made with vrqadm, the service kestel in console mode taking a connection,
# and a backup and restore through the storage pipeline stages into a real store.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${KVZ_BUILD_DIR:-$here/build}

bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
bin=$build/bin

work=$(mktemp -d)
kestel_pid=""
cleanup() {
  [ -n "$kestel_pid" ] && kill "$kestel_pid" 2>/dev/null && wait "$kestel_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "== storage server: store, node and management class"
"$bin/vrqadm" create --store "$work/store" --server DEMO --optfile "$work/DEMO.opt"
head -c 24 /dev/urandom | base64 > "$work/pw"
"$bin/vrqadm" add-node --store "$work/store" --node DEMONODE --password-file "$work/pw"
"$bin/vrqadm" define-mc --store "$work/store" --name SAPMC --archive-days 30
"$bin/vrqadm" list-mcs --store "$work/store"

echo "== service: kestel in console mode on a free loopback port"
port=""
for _ in $(seq 1 20); do
  candidate=$(( 20000 + RANDOM % 30000 ))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "no free port found" >&2; exit 1; }
export KVZ_REGISTRY="$work/registry.reg"
(cd "$work" && exec "$bin/kestel" -console -p "$port" 127.0.0.1 1) >"$work/kestel.out" 2>&1 &
kestel_pid=$!
for _ in $(seq 1 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done
(exec 3<>"/dev/tcp/127.0.0.1/$port") && echo "kestel accepts connections on port $port"
kill -INT "$kestel_pid"
wait "$kestel_pid" && echo "kestel stopped cleanly"
kestel_pid=""

echo "== backup and restore through the storage stages into a real store"
KVZ_BIN_DIR="$bin" KVZ_LIB_DIR="$build/lib" "$bin/storage_stages_tests" --gtest_brief=1 \
  --gtest_filter='StageTest.BackupStoresOneDataObjectAndOneStubPerFile:StageTest.RestoreReadsTheRecordsBack'

echo "== done: store, service and storage stages work; the library's job dialogue is not built yet"
