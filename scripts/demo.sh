#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job against the embedded storage server:
# a store made with vrqadm and the service kestel in console mode; then a folder of files backed up
# with datamover, listed, restored into a fresh folder, compared byte for byte and deleted; then a
# sample database that archives its logs through the user exit qx4uext2 while it works, is backed
# up through libkvzqx4.so, restored in place and rolled forward with a log fetched back from the
# store. Every step that fails names itself, shows what it printed, and the script exits non-zero.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${KVZ_BUILD_DIR:-$here/build}

bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" "$build"
bin=$build/bin

work=$(mktemp -d)
kestel_pid=""
cleanup() {
  if [ -n "$kestel_pid" ]; then
    kill "$kestel_pid" 2>/dev/null || true
    wait "$kestel_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# step <name> <command...>: runs one step; on failure names it, shows its output and ends the demo.
step() {
  local name=$1
  shift
  local rc=0
  "$@" >"$work/step.out" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "FAILED: the step \"$name\" ended with exit code $rc; what it printed:" >&2
    tail -n 30 "$work/step.out" >&2
    for f in "$work"/*.lst "$work"/uelog/qx4uext2.log*; do
      [ -f "$f" ] && { echo "-- $f" >&2; grep -E '^(QZW|ZUQ|#)' "$f" | tail -n 10 >&2 || true; }
    done
    exit 1
  fi
  cat "$work/step.out"
}

echo "== storage server: store, node and management class"
step "create the store" "$bin/vrqadm" create --store "$work/store" --server DEMO --optfile "$work/DEMO.opt"
head -c 24 /dev/urandom | base64 >"$work/pw"
step "add the node" "$bin/vrqadm" add-node --store "$work/store" --node DEMONODE --password-file "$work/pw"
step "define the management class" "$bin/vrqadm" define-mc --store "$work/store" --name SAPMC --archive-days 30
step "list the management classes" "$bin/vrqadm" list-mcs --store "$work/store"

echo "== service: kestel in console mode on a free loopback port"
port=""
for _ in $(seq 1 20); do
  candidate=$((20000 + RANDOM % 30000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || { echo "FAILED: no free port found" >&2; exit 1; }
export KVZ_REGISTRY="$work/registry.reg"
(cd "$work" && exec "$bin/kestel" -console -p "$port" 127.0.0.1 1) >"$work/kestel.out" 2>&1 &
kestel_pid=$!
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
for _ in $(seq 1 50); do
  listening && break
  sleep 0.1
done
step "start kestel" listening
echo "kestel accepts connections on port $port"

cat >"$work/initQX4.utl" <<PROFILE
MAX_SESSIONS 1
SERVER DEMO
SESSIONS 1
VORNNODE DEMONODE
BRBACKUPMGTCLASS SAPMC
BRARCHIVEMGTCLASS SAPMC
CONFIG_FILE $work/initQX4.bki
PROFILE
# The service opens the configuration file for reading and writing; the password job fills it.
: >"$work/initQX4.bki"
export KESTEL_PORT=$port VLQI_CONFIG="$work/DEMO.opt" TMP="$work"
export BI_CALLER=BRBACKUP BI_BACKUP=FULL BI_REQUEST=NEW
# Exit 1 is a run with warnings (here: no performance monitor listening); 2 is a failure.
dm() {
  local rc=0
  "$bin/datamover" -p "$work/initQX4.utl" -c "$@" || rc=$?
  [ "$rc" -le 1 ] || return "$rc"
}
has() { grep -q "$1" "$2"; }

echo "== datamover: password, backup of a generated folder, inquire, restore, compare, delete"
mkdir -p "$work/data/sub dir" "$work/restored"
head -c $((200 * 1024 * 1024)) /dev/urandom >"$work/data/big.bin"
for i in $(seq 1 20); do head -c $((RANDOM * 8)) /dev/urandom >"$work/data/sub dir/file $i"; done
find "$work/data" -type f | sed 's/.*/"&"/' >"$work/backup.lst"
step "password" dm -f password <"$work/pw"
step "backup" dm -f backup -i "$work/backup.lst" -o "$work/saved.lst"
sed -n 's/^#SAVED \([^ ]*\) .*/\1/p' "$work/saved.lst" | head -1 >"$work/bid"
step "backup: a backup id" test -s "$work/bid"
cat "$work/bid" >"$work/inquire.lst"
step "inquire" dm -f inquire -i "$work/inquire.lst" -o "$work/inquired.lst"
step "inquire: the backup listed" has '^#BACKUP' "$work/inquired.lst"
sed -n 's|^#SAVED \([^ ]*\) \(.*\)$|\1 "\2" "'"$work"'/restored"|p' "$work/saved.lst" >"$work/restore.lst"
step "restore" dm -f restore -i "$work/restore.lst" -o "$work/restored.lst"
compare_files() {
  (cd "$work/data" && find . -type f | while read -r f; do cmp "$f" "$work/restored/${f##*/}" || exit 1; done)
}
step "compare" compare_files
sed -n 's/^#SAVED \([^ ]*\) \(.*\)$/\1 \2/p' "$work/saved.lst" >"$work/delete.lst"
step "delete" dm -f delete -i "$work/delete.lst" -o "$work/deleted.lst"
echo "saved $(grep -c '^#SAVED' "$work/saved.lst") files, restored $(grep -c '^#RESTORED' "$work/restored.lst"),"
echo "every restored file equal to its original, the backup deleted"

echo "== database: logs archived through qx4uext2, a backup through libkvzqx4.so, restore, roll forward"
export QX4_HOME="$work/qx4" QX4INSTANCE=qx4inst QX4_DIAGPATH="$work/diag" TEMP="$work/temp"
export QX4_VENDOR_LIB="$build/lib/libkvzqx4.so" QX4_USEREXIT="$bin/qx4uext2"
export ZOLT_PROFILE="$work/initQX4.utl" QX4_UEXT2_PROFILE="$work/qx4uext2.ini"
# The user exit runs datamover from PATH.
export PATH="$bin:$PATH"
mkdir -p "$QX4_DIAGPATH" "$TEMP" "$work/uelog" "$work/archive"
cat >"$QX4_UEXT2_PROFILE" <<INI
LOG_DB_NAME SAMPLE
LOG_DB_NODE NODE0000
LOG_ARCHIVE_PATH $work/archive
LOG_USEREXIT_LOGPATH $work/uelog
LOG_TRACE DETAIL
INI
db=$QX4_HOME/qx4inst/SAMPLE
logs=$db/logs
step "create the database" "$bin/qx4" create SAMPLE --log-size 2048
mkdir -p "$db/tables"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$db/tables/orders.dat"
head -c 4099 /dev/urandom >"$db/tables/orders.idx"
# Work that fills the first log: the database hands it to qx4uext2 as it closes it.
work_on() {
  for i in $(seq 1 "$2"); do
    "$bin/qx4" log SAMPLE "insert into orders values ($1$i, 'an order of the demo with a long text')" >/dev/null || return 1
  done
}
step "work before the backup" work_on 1 40
step "backup" "$bin/qx4" backup SAMPLE
image=$(sed -n 's/.*image is: \([0-9]*\).*/\1/p' "$work/step.out")
step "backup: an image time stamp" test -n "$image"
cp "$db/tables/orders.dat" "$work/orders.dat.at-backup"
step "work after the backup" work_on 2 40
archived_after=$(cd "$logs" && ls S*.LOG | sort | tail -n +2 | head -n 1)
step "restore in place" "$bin/qx4" restore SAMPLE -t "$image"
step "compare the restored table" cmp "$work/orders.dat.at-backup" "$db/tables/orders.dat"
# A log archived after the backup is lost from disk: the roll forward fetches it through qx4uext2.
cp "$logs/$archived_after" "$work/$archived_after.original"
rm "$logs/$archived_after"
step "roll forward" "$bin/qx4" rollforward SAMPLE
step "roll forward: the lost log fetched back" cmp "$work/$archived_after.original" "$logs/$archived_after"
echo "image $image of SAMPLE stored, restored in place byte for byte, $archived_after fetched back"
echo "qx4uext2's log, its archive and retrieve lines:"
cat "$work"/uelog/qx4uext2.log* | grep -E -- '-RQ(ARCHIVE|RETRIEVE)|^#(SAVED|RESTORED|NOTFOUND|ERROR)|ZUQ89[0-9]{2}E' || true
echo "recovery records:"
cat "$QX4_DIAGPATH"/qx4recovery.*.log

step "stop kestel" kill -INT "$kestel_pid"
rc=0
wait "$kestel_pid" || rc=$?
kestel_pid=""
[ "$rc" -eq 0 ] || { echo "FAILED: kestel ended with exit code $rc" >&2; tail -n 20 "$work/kestel.out" >&2; exit 1; }
echo "kestel stopped cleanly"
echo "== done: the file road and the database road ran through kestel into the store"
