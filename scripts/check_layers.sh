#!/usr/bin/env bash
# Fails when a source file includes a header of a higher layer, of a sibling
# folder on its own layer, or of another module. Layers, low to high:
#   core < dto < interfaces < services | metrics | apt < modules < agent
# main.cpp (the process entry) may include anything.
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"
cd "$src"

rank() {
  case "$1" in
    core/*) echo 0 ;;
    dto/*) echo 1 ;;
    interfaces/*) echo 2 ;;
    services/* | metrics/* | apt/*) echo 3 ;;
    modules/*) echo 4 ;;
    agent/*) echo 5 ;;
    *) echo 9 ;;
  esac
}
top() { echo "${1%%/*}"; }
module() { local rest="${1#modules/}"; echo "${rest%%/*}"; }

bad=0
while IFS= read -r file; do
  [ "$file" = "main.cpp" ] && continue
  from=$(rank "$file")
  while IFS= read -r inc; do
    [ -f "$inc" ] || continue
    to=$(rank "$inc")
    if [ "$to" -gt "$from" ]; then
      echo "$file includes higher layer: $inc"
      bad=1
    elif [ "$to" -eq "$from" ] && [ "$from" -eq 3 ] && [ "$(top "$file")" != "$(top "$inc")" ]; then
      echo "$file includes a sibling of its layer: $inc"
      bad=1
    elif [ "$from" -eq 4 ] && [ "$to" -eq 4 ] && [ "$(module "$file")" != "$(module "$inc")" ]; then
      echo "$file includes another module: $inc"
      bad=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)

if [ "$bad" -ne 0 ]; then
  echo "layering violations found"
  exit 1
fi
echo "layering ok"
