#!/usr/bin/env bash
# Measured run of the playback engine on a real audio server: four decks at different tempos
# (plus the click) play through a private JACK server (dummy driver, 44100 Hz, 512 frames) for
# SECONDS, once on an idle machine and once with every core busy with a CPU hog; each time
# plainly and again with the mixer on (decks 1 and 2 through both strips with their EQ, both
# outputs) and the recorder capturing the server's input. Prints brevolta-tool play's figures
# for every run: maxLateBlocks (the engine thread's worst lateness), maxCallbackMs and
# meanCallbackMs (the device callback's longest and average run; a buffer lasts 11.61 ms),
# maxCycleGapMs and cpuSecondsPerAudioSecond (the process's CPU time per second of audio).
#
#   bench/bv_engine_load.sh [SECONDS] [BUILD_DIR]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${2:-build}
tool="$build/Brevolta/Contents/bin/brevolta-tool"
[ -x "$tool" ] || { echo "no $tool: build first" >&2; exit 1; }

work=$(mktemp -d)
jack_pid=""
hogs=()
cleanup() {
  for p in "${hogs[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${hogs[@]}"; do wait "$p" 2>/dev/null; done
  hogs=()
  if [ -n "$jack_pid" ]; then kill "$jack_pid" 2>/dev/null; wait "$jack_pid" 2>/dev/null; jack_pid=""; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM

# A 120 BPM track, 60 s: a 220 Hz tone with a decaying click on every beat.
python3 - "$work/track.wav" <<'EOF'
import math, struct, sys, wave
rate, bpm, n = 44100, 120.0, 44100 * 60
spb = int(rate * 60 / bpm)
out = bytearray()
for i in range(n):
    ph = i % spb
    v = 6000 * math.sin(2 * math.pi * 220 * i / rate)
    if ph < 2000:
        v += 16000 * math.exp(-ph / 300.0) * math.sin(2 * math.pi * 1000 * ph / rate)
    v = max(-32767, min(32767, int(v)))
    out += struct.pack('<hh', v, v)
w = wave.open(sys.argv[1], 'wb')
w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate)
w.writeframes(bytes(out)); w.close()
EOF

# The tool records file locations under the home folder: a private one for the runs.
export HOME="$work/home"
mkdir -p "$HOME"

name="brevolta-bench-$$"
jackd -n "$name" -d dummy -r 44100 -p 512 >"$work/jackd.log" 2>&1 &
jack_pid=$!
jack_wait -s "$name" -w -t 10 >/dev/null 2>&1 || { echo "jackd did not start" >&2; cat "$work/jackd.log" >&2; exit 1; }
export JACK_DEFAULT_SERVER="$name"

run() {
  "$tool" play "$work/track.wav" --bpm 120 --master-bpm 126 --seconds "$seconds" --click --decks 4 \
    --device system "$@" 2>"$work/play.log" || { echo "play failed:" >&2; tail -5 "$work/play.log" >&2; exit 1; }
}
both() {
  echo "-- four decks and the click"
  run
  echo "-- the same with the mixer (both strips' EQ, both outputs) and the recorder"
  run --mixer --record "$work/recording.wav"
}

echo "== idle machine, $(nproc) cores"
both
echo "== every core loaded ($(nproc) CPU hogs)"
for _ in $(seq "$(nproc)"); do
  sh -c 'while :; do :; done' &
  hogs+=($!)
done
both
