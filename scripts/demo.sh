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

echo "== datamover: password, backup of a generated folder, inquire, restore, compare, delete"
cat > "$work/initQX4.utl" <<PROFILE
MAX_SESSIONS 1
SERVER DEMO
SESSIONS 1
VORNNODE DEMONODE
BRBACKUPMGTCLASS SAPMC
BRARCHIVEMGTCLASS SAPMC
CONFIG_FILE $work/initQX4.bki
PROFILE
# The service opens the configuration file for reading and writing; the password job fills it.
: > "$work/initQX4.bki"
export KESTEL_PORT=$port VLQI_CONFIG="$work/DEMO.opt" TMP="$work"
export BI_CALLER=BRBACKUP BI_BACKUP=FULL BI_REQUEST=NEW
# Exit 1 is a run with warnings (here: no performance monitor listening); 2 is a failure.
dm() { local rc=0; "$bin/datamover" -p "$work/initQX4.utl" -c "$@" || rc=$?; [ "$rc" -le 1 ]; }
mkdir -p "$work/data/sub dir" "$work/restored"
head -c $((200 * 1024 * 1024)) /dev/urandom > "$work/data/big.bin"
for i in $(seq 1 20); do head -c $((RANDOM * 8)) /dev/urandom > "$work/data/sub dir/file $i"; done
find "$work/data" -type f | sed 's/.*/"&"/' > "$work/backup.lst"
road="password"
if dm -f password < "$work/pw" > "$work/password.out" &&
   road="backup" && dm -f backup -i "$work/backup.lst" -o "$work/saved.lst" &&
   road="inquire" && sed -n 's/^#SAVED \([^ ]*\) .*/\1/p' "$work/saved.lst" | head -1 > "$work/bid" &&
   printf '%s %s\n' "$(cat "$work/bid")" "#NULL" > "$work/inquire.lst" &&
   dm -f inquire -i "$work/inquire.lst" -o "$work/inquired.lst" &&
   road="restore" && sed -n 's|^#SAVED \([^ ]*\) \(.*\)$|\1 "\2" "'"$work"'/restored"|p' "$work/saved.lst" > "$work/restore.lst" &&
   dm -f restore -i "$work/restore.lst" -o "$work/restored.lst" &&
   road="compare" && (cd "$work/data" && find . -type f | while read -r f; do
       cmp "$f" "$work/restored/${f##*/}" || exit 1; done) &&
   road="delete" && sed -n 's/^#SAVED \([^ ]*\) \(.*\)$/\1 \2/p' "$work/saved.lst" > "$work/delete.lst" &&
   dm -f delete -i "$work/delete.lst" -o "$work/deleted.lst"; then
  echo "saved $(grep -c '^#SAVED' "$work/saved.lst") files, restored $(grep -c '^#RESTORED' "$work/restored.lst"),"
  echo "every restored file equal to its original, the backup deleted"
else
  echo "the datamover road ends at its $road step; what it printed:"
  cat "$work"/*.out "$work"/*.lst 2>/dev/null | grep -E '^(QZW|#)' | head -20 || true
fi
echo "== database: a sample database backed up through libkvzqx4.so and kestel, restored, compared"
export QX4_HOME="$work/qx4" QX4INSTANCE=demo QX4_DIAGPATH="$work/diag" TEMP="$work/temp"
export QX4_VENDOR_LIB="$build/lib/libkvzqx4.so" QX4_USEREXIT="$bin/qx4uext2_standin" KVZ_USEREXIT_VAULT="$work/vault"
export ZOLT_PROFILE="$work/initQX4.utl"
mkdir -p "$QX4_DIAGPATH" "$TEMP" "$KVZ_USEREXIT_VAULT"
db_road="create"
if "$bin/qx4" create SAMPLE > "$work/qx4.out" 2>&1 &&
   mkdir -p "$QX4_HOME/demo/SAMPLE/tables" &&
   head -c $((64 * 1024 * 1024)) /dev/urandom > "$QX4_HOME/demo/SAMPLE/tables/orders.dat" &&
   head -c 4099 /dev/urandom > "$QX4_HOME/demo/SAMPLE/tables/orders.idx" &&
   db_road="log" && "$bin/qx4" log SAMPLE "insert into orders values (1)" >> "$work/qx4.out" 2>&1 &&
   db_road="backup" && "$bin/qx4" backup SAMPLE > "$work/qx4-backup.out" 2>&1 &&
   image=$(sed -n 's/.*image is: \([0-9]*\).*/\1/p' "$work/qx4-backup.out") &&
   db_road="restore" && "$bin/qx4" restore SAMPLE -t "$image" --into "$work/SAMPLE-restored" >> "$work/qx4.out" 2>&1 &&
   db_road="compare" && cmp "$QX4_HOME/demo/SAMPLE/tables/orders.dat" "$work/SAMPLE-restored/tables/orders.dat" &&
   cmp "$QX4_HOME/demo/SAMPLE/tables/orders.idx" "$work/SAMPLE-restored/tables/orders.idx"; then
  echo "image $image of SAMPLE stored and restored byte for byte;"
  echo "recovery records:"; cat "$QX4_DIAGPATH"/qx4recovery.*.log
  echo "user-exit calls:"; cat "$KVZ_USEREXIT_VAULT/calls.log"
else
  echo "the database road ends at its $db_road step; what it printed:"
  cat "$work"/qx4*.out 2>/dev/null | tail -5 || true
fi

kill -INT "$kestel_pid"
wait "$kestel_pid" && echo "kestel stopped cleanly"
kestel_pid=""

echo "== backup and restore through the storage stages into a real store"
KVZ_BIN_DIR="$bin" KVZ_LIB_DIR="$build/lib" "$bin/storage_stages_tests" --gtest_brief=1 \
  --gtest_filter='StageTest.BackupStoresOneDataObjectAndOneStubPerFile:StageTest.RestoreReadsTheRecordsBack'

echo "== done: store, service, datamover road and storage stages run; see the summary above"
