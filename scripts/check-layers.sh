#!/usr/bin/env bash
# Fails when a source includes a folder of a higher layer than its own, or when a source sits in a
# folder that has no place in the order. Layers, lowest first:
#   platform/os -> framework -> storage -> pipeline -> engine -> blapi -> dbvendor
#   framework -> storage -> service -> kvzor
#   framework -> storage -> classic -> blapi;  framework -> userexit
#   tools (the programs: diskscan, kvzpasswd, datamover, backagent) on top of all of them
# platform/vrqapi (the storage-manager API) sits beside platform/os and is used from storage up.
# The database's interface headers (platform/qx4db/qx4-vendor.h, qx4app.h) are what the dbvendor layer
# and the bridge are written against; the rest of platform/qx4db (the simulated database) uses them
# and platform/os only. tests and bench may include anything; no layer may include them.
# KVZ_LAYER_ROOT checks another copy of the tree (the check's own test uses it).
set -euo pipefail
here=${KVZ_LAYER_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$here"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1 && [ -z "${KVZ_LAYER_ROOT:-}" ]; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.y' '*.l')
else
  mapfile -t files < <(find . -path './build*' -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.y' -o -name '*.l' \) -print | sed 's|^\./||')
fi

printf '%s\n' "${files[@]}" | awk -v root="$here" '
    function layer(path) {
      if (path ~ /^platform\/os\//) return "os"
      if (path ~ /^platform\/vrqapi\//) return "vrqapi"
      if (path ~ /^platform\/qx4db\/(qx4-vendor|qx4app)\.h$/) return "dbapi"
      if (path ~ /^platform\/qx4db\//) return "qx4db"
      if (path ~ /^framework\//) return "framework"
      if (path ~ /^storage\//) return "storage"
      if (path ~ /^pipeline\//) return "pipeline"
      if (path ~ /^engine\//) return "engine"
      if (path ~ /^classic\//) return "classic"
      if (path ~ /^blapi\//) return "blapi"
      if (path ~ /^dbvendor\//) return "dbvendor"
      if (path ~ /^service\//) return "service"
      if (path ~ /^kvzor\//) return "kvzor"
      if (path ~ /^userexit\//) return "userexit"
      if (path ~ /^tools\//) return "tools"
      if (path ~ /^(tests|bench)\//) return "other"
      return ""
    }
    BEGIN {
      may["os"] = " os "
      may["vrqapi"] = " vrqapi os "
      may["dbapi"] = " dbapi "
      may["qx4db"] = " qx4db dbapi os "
      may["framework"] = " framework os "
      may["storage"] = " storage framework vrqapi os "
      may["pipeline"] = " pipeline" may["storage"]
      may["engine"] = " engine" may["pipeline"]
      may["classic"] = " classic" may["storage"]
      may["blapi"] = " blapi classic" may["engine"]
      may["dbvendor"] = " dbvendor dbapi" may["blapi"]
      may["service"] = " service" may["storage"]
      may["kvzor"] = " kvzor dbapi" may["service"]
      may["userexit"] = " userexit framework os "
      may["tools"] = " tools service" may["dbvendor"]
      bad = 0
    }
    {
      file = $0
      from = layer(file)
      if (from == "") {
        printf "%s: the folder has no place in the layer order\n", file
        bad = 1
        next
      }
      if (from == "other") next
      n = 0
      while ((getline text < file) > 0) {
        ++n
        if (text !~ /^[[:space:]]*#[[:space:]]*include[[:space:]]*"/) continue
        if (match(text, /"[^"]*"/) == 0) continue
        target = substr(text, RSTART + 1, RLENGTH - 2)
        to = layer(target)
        if (to == "" || to == "other") {
          if (target ~ /\//) {
            printf "%s:%d: %s (layer %s) includes %s, which is outside the layers\n", file, n, file, from, target
            bad = 1
          }
          continue
        }
        if (index(may[from], " " to " ") == 0) {
          printf "%s:%d: %s (layer %s) includes %s (layer %s)\n", file, n, file, from, target, to
          bad = 1
        }
      }
      close(file)
    }
    END { exit bad }
  ' || { echo "check-layers: an include goes against the layer order" >&2; exit 1; }
echo "check-layers: ok"
