#!/usr/bin/env bash
# The collapse script with EasyList and EasyPrivacy imported, in qvbrowser: a page of 200
# images, the time from its load event to the end of the plug-in's script (median of RUNS).
#   bench/qv_collapse_bench.sh [RUNS]      (QV_LISTS_DIR: the lists' folder)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
. bench/qv_lists.sh
./scripts/build default quorvantic-import qv_browser_collapse_bench >&2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
build/bin/quorvantic-import --home "$home" "$lists_dir/easylist.txt" "$lists_dir/easyprivacy.txt" > /dev/null
export HOME=$home QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} --no-sandbox"
build/bench/qv_browser_collapse_bench "$runs"
