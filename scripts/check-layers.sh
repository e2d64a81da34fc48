#!/usr/bin/env bash
# Fails when a source includes a folder of a higher layer than its own. Layers, lowest first:
#   platform/os -> framework -> storage -> pipeline -> engine -> blapi -> vendor
#   framework -> storage -> service
# platform/vrqapi (the storage-manager API) sits beside platform/os and is used from storage up.
# The database's interface headers (platform/qx4db/qx4-vendor.h, qx4app.h) are what the vendor layer
# is written against; the rest of platform/qx4db (the simulated database) is outside the order.
# A file of a layer may include its own layer and the layers below it; folders outside the order
# (tools, tests, ...) may include anything, and no layer may include them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.y' '*.l')
else
  mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.y' -o -name '*.l' \) -print | sed 's|^\./||')
fi

printf '%s\n' "${files[@]}" | xargs -r -d '\n' grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
  awk '
    function layer(path) {
      if (path ~ /^platform\/os\//) return "os"
      if (path ~ /^platform\/vrqapi\//) return "vrqapi"
      if (path ~ /^platform\/qx4db\/(qx4-vendor|qx4app)\.h$/) return "dbapi"
      if (path ~ /^framework\//) return "framework"
      if (path ~ /^storage\//) return "storage"
      if (path ~ /^pipeline\//) return "pipeline"
      if (path ~ /^engine\//) return "engine"
      if (path ~ /^blapi\//) return "blapi"
      if (path ~ /^vendor\//) return "vendor"
      if (path ~ /^service\//) return "service"
      if (path ~ /^(platform|tools|tests|bench|userexit|classic|kvzor)\//) return "other"
      return ""
    }
    BEGIN {
      may["os"] = " os "
      may["vrqapi"] = " vrqapi os "
      may["framework"] = " framework os "
      may["storage"] = " storage framework vrqapi os "
      may["pipeline"] = " pipeline" may["storage"]
      may["engine"] = " engine" may["pipeline"]
      may["blapi"] = " blapi" may["engine"]
      may["dbapi"] = " dbapi "
      may["vendor"] = " vendor dbapi" may["blapi"]
      may["service"] = " service" may["storage"]
      bad = 0
    }
    {
      split($0, parts, ":")
      file = parts[1]; line = parts[2]
      from = layer(file)
      if (from == "" || from == "other") next
      if (match($0, /"[^"]*"/) == 0) next
      target = substr($0, RSTART + 1, RLENGTH - 2)
      to = layer(target)
      if (to == "") next
      if (index(may[from], " " to " ") == 0) {
        printf "%s:%s: %s (layer %s) includes %s (layer %s)\n", file, line, file, from, target, to
        bad = 1
      }
    }
    END { exit bad }
  ' || { echo "check-layers: an include goes against the layer order" >&2; exit 1; }
echo "check-layers: ok"
