#!/usr/bin/env bash
# Fails when a tracked C++ source differs from the repository's .clang-format.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||')
fi
[ ${#files[@]} -eq 0 ] && exit 0

printf '%s\n' "${files[@]}" | xargs -r -d '\n' clang-format --dry-run --Werror ||
  { echo "check-format: run clang-format -i on the files above" >&2; exit 1; }
echo "check-format: ok (${#files[@]} files)"
