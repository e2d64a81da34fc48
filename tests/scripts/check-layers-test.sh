#!/usr/bin/env bash
# The layer check on a copy of the tree: clean as it is, and failing, with the file named, once a
# planted include goes against the order or a source sits in a folder outside the order.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  (cd "$src" && git ls-files -- '*.cpp' '*.h' '*.y' '*.l' | tar -cf - -T -) | tar -xf - -C "$work/tree"
}

check() { KVZ_LAYER_ROOT="$work/tree" bash "$src/scripts/check-layers.sh" >"$work/out" 2>&1; }

expect_fail() {  # <what> <text the report must hold>
  if check; then
    echo "FAIL: $1 passed the check"
    exit 1
  fi
  if ! grep -qF -- "$2" "$work/out"; then
    echo "FAIL: $1: the report does not name '$2'"
    cat "$work/out"
    exit 1
  fi
  echo "ok: $1"
}

copy
check || { echo "FAIL: the unchanged tree does not pass"; cat "$work/out"; exit 1; }
echo "ok: the unchanged tree passes"

# Each row: a file of the tree, an include it must not have.
while read -r file include; do
  copy
  printf '#include "%s"\n' "$include" >>"$work/tree/$file"
  expect_fail "$file includes $include" "$file"
done <<'ROWS'
framework/log/log-context.h storage/run/inquire-query.h
storage/run/inquire-query.h pipeline/file.h
pipeline/file.h engine/control/zolt-control.h
engine/control/zolt-control.h blapi/blapi.h
classic/backint.h engine/control/zolt-control.h
userexit/userexit.h storage/run/inquire-query.h
service/core/para.h engine/control/zolt-control.h
kvzor/bridge.h dbvendor/qx4-util.h
platform/qx4db/qx4app.h framework/log/log-context.h
blapi/blapi.h tools/datamover/command-line.h
engine/control/zolt-control.h tests/support/temp-dir.h
ROWS

copy
mkdir -p "$work/tree/newfolder"
printf 'int x;\n' >"$work/tree/newfolder/a.cpp"
expect_fail "a source outside every layer" "newfolder/a.cpp"
