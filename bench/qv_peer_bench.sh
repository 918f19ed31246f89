#!/usr/bin/env bash
# Quorvantic beside the peer engine @ghostery/adblocker on EasyList and EasyPrivacy, in one run:
#   bench/qv_peer_bench.sh [RUNS]      (default 5 runs of each engine, alternating)
# The peer is installed from npm into a scratch folder (QV_BENCH_DIR, default
# build/qv-peer-bench; never committed). Quorvantic decides from the rules quorvantic-import
# writes from the same lists. Both decide the same corpus (generated with a fixed seed);
# the table gives load time, time per decision, memory (maximum resident set size beyond a
# run without rules) and the disagreements among requests whose deciding rules were converted.
# QV_LISTS_DIR names the folder with easylist.txt and easyprivacy.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
peer_version=2.20.1
. bench/qv_lists.sh
lists=("$lists_dir/easylist.txt" "$lists_dir/easyprivacy.txt")
scratch=${QV_BENCH_DIR:-build/qv-peer-bench}
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)

export QV_PEER_DIR=$scratch/peer
if [ ! -f "$QV_PEER_DIR/node_modules/@ghostery/adblocker/package.json" ] ||
   ! grep -q "\"version\": \"$peer_version\"" "$QV_PEER_DIR/node_modules/@ghostery/adblocker/package.json"; then
  mkdir -p "$QV_PEER_DIR"
  (cd "$QV_PEER_DIR" && [ -f package.json ] || echo '{"private": true}' > package.json)
  npm install --prefix "$QV_PEER_DIR" --no-audit --no-fund --loglevel=error "@ghostery/adblocker@$peer_version" >&2
fi

./scripts/build default quorvantic-import qv_list_bench >&2
node bench/qv_peer/corpus.mjs 12345 25000 "${lists[@]}" > "$scratch/corpus.tsv"

rm -rf "$scratch/home" "$scratch/empty"
build/bin/quorvantic-import --home "$scratch/home" "${lists[@]}" > "$scratch/import.json"
empty="$scratch/empty/Library/Application Support/Quorvantic"
mkdir -p "$empty"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n<key>Version</key><integer>0</integer>\n</dict>\n</plist>\n' > "$empty/Quorvantic.plist"

: > "$scratch/ours.jsonl"; : > "$scratch/peer.jsonl"; : > "$scratch/ours-empty.jsonl"; : > "$scratch/peer-empty.jsonl"
for ((r = 0; r < runs; r++)); do
  echo "run $((r + 1)) of $runs" >&2
  build/bench/qv_list_bench --home "$scratch/home" --corpus "$scratch/corpus.tsv" >> "$scratch/ours.jsonl"
  node --expose-gc bench/qv_peer/peer.mjs --corpus "$scratch/corpus.tsv" "${lists[@]}" >> "$scratch/peer.jsonl"
  build/bench/qv_list_bench --home "$scratch/empty" --corpus "$scratch/corpus.tsv" >> "$scratch/ours-empty.jsonl"
  node --expose-gc bench/qv_peer/peer.mjs --no-rules --corpus "$scratch/corpus.tsv" >> "$scratch/peer-empty.jsonl"
done
build/bench/qv_list_bench --home "$scratch/home" --corpus "$scratch/corpus.tsv" --lists "${lists[@]}" \
  --decisions "$scratch/ours-decisions.tsv" --converted "$scratch/converted.txt" > /dev/null
node bench/qv_peer/peer.mjs --corpus "$scratch/corpus.tsv" --decisions "$scratch/peer-decisions.tsv" "${lists[@]}" > /dev/null
node bench/qv_peer/compare.mjs "$scratch/corpus.tsv" "$scratch/ours-decisions.tsv" "$scratch/peer-decisions.tsv" \
  "$scratch/converted.txt" > "$scratch/compare.json"
node bench/qv_peer/report.mjs "$scratch/ours.jsonl" "$scratch/peer.jsonl" "$scratch/ours-empty.jsonl" \
  "$scratch/peer-empty.jsonl" "$scratch/compare.json"
echo "(details: $scratch/compare.json, $scratch/import.json)"
