#!/usr/bin/env bash
# The Quorvantic pane with imported lists, in qvbrowser: opening it, expanding the largest
# group, scrolling to its end, a rules test and Save Rules (one JSON line per run).
#   bench/qv_pane_bench.sh [RUNS] [RULES]
# RULES: about how many rules to import (EasyList, then EasyPrivacy line by line; default
# 60000; "all" for both lists whole). QV_LISTS_DIR: the lists' folder.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
want=${2:-60000}
. bench/qv_lists.sh
./scripts/build default quorvantic-import qv_browser_pane_bench >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$want" = all ]; then
  cp "$lists_dir/easyprivacy.txt" "$work/second.txt"
else
  # EasyList gives about 44 000 rules; EasyPrivacy's first lines make up the rest.
  head -n $(( (want - 44000) * 5 / 4 )) "$lists_dir/easyprivacy.txt" > "$work/second.txt"
fi
build/bin/quorvantic-import --home "$work/home" "$lists_dir/easylist.txt" "$work/second.txt" > "$work/import.json"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} --no-sandbox"
rules="$work/home/Library/Application Support/Quorvantic/Quorvantic.plist"
cp "$rules" "$work/imported.plist"
for ((r = 0; r < runs; r++)); do
  cp "$work/imported.plist" "$rules"
  HOME=$work/home build/bench/qv_browser_pane_bench
done
