#!/usr/bin/env bash
# The MP3 encoding benchmark beside the lame command line (installed here when missing: only this
# benchmark needs it).
#
#   bench/bv_encode_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if ! command -v lame >/dev/null; then
  SUDO=(); [ "$(id -u)" -ne 0 ] && SUDO=(sudo)
  "${SUDO[@]}" apt-get install -y -qq lame
fi
cmake --build "$build" --target bv_encode_bench -j "${BV_JOBS:-4}"
"$build/bench/bv_encode_bench" --benchmark_counters_tabular=true "${@:2}"
