#!/usr/bin/env bash
# Tempo analysis measured from the command line, beside other tools on the same files:
#
# 1. Throughput on one 180 s generated drum track as MP3 CBR 192, MP3 VBR (-V2) and WAV:
#    brevolta-tool analyze (seconds of audio per second of analysis, and per second of the whole
#    process), mpg123 decoding the same file to nothing (-w /dev/null), aubio tempo, and
#    bpm-tools' bpm (fed by sox, as its manual shows).
# 2. analyze --jobs N on a batch of 32 generated MP3 tracks (150 s each) for N = 1, 2, 4, 8,
#    16 ... up to the cores: wall time and the speed-up over one job.
# 3. The tempo each tool finds on generated tracks of known tempo and first beat (drum
#    patterns with and without hats), a tempo ramp, silence, an empty file, 90 BPM and noise.
#
#   bench/bv_analysis_compare.sh [BUILD_DIR] [MAX_JOBS]
#
# aubio-tools, bpm-tools, mpg123, sox and lame are installed when missing (apt-get).
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
maxjobs=${2:-$(nproc)}
tool="$build/Brevolta/Contents/bin/brevolta-tool"
gen="$build/bench/bv_analysis_bench"
[ -x "$tool" ] && [ -x "$gen" ] || { echo "no $tool or $gen: build first (scripts/build default brevolta-tool bv_analysis_bench)" >&2; exit 1; }

missing=()
for pair in aubio:aubio-tools bpm:bpm-tools mpg123:mpg123 sox:sox lame:lame bc:bc; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get install -y "${missing[@]}" >/dev/null || { echo "could not install ${missing[*]}" >&2; exit 1; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"   # brevolta-tool keeps nothing of its own here, but never in the real home
mkdir -p "$HOME"

# Wall seconds of a command (best of three), its output thrown away.
wall() {
  local best=""
  for _ in 1 2 3; do
    local t0 t1 s
    t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N)
    s=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$s < $best" | bc -l)" = 1 ]; then best=$s; fi
  done
  printf '%.4f' "$best"
}
bpmtools() { sox "$1" -t raw -r 44100 -e float -c 1 - 2>/dev/null | bpm -m 100 -x 210; }
aubiotempo() { aubio tempo "$1" 2>/dev/null | tail -n 1 | awk '{print $1}'; }
field() { python3 -c "import json,sys; d=json.loads(sys.stdin.readline()); print(d.get('$1', ''))"; }

echo "== 1. One track, 180 s"
"$gen" --write-track "$work/one.wav" drums 180 128 5000
lame --quiet -b 192 "$work/one.wav" "$work/cbr192.mp3"
lame --quiet -V 2 "$work/one.wav" "$work/vbr.mp3"
printf '%-11s %12s %12s %12s %12s %12s\n' file analyze-x "process-x" "mpg123-x" "aubio-x" "bpm-x"
for f in cbr192.mp3 vbr.mp3 one.wav; do
  p="$work/$f"
  inner=$("$tool" analyze --jobs 1 "$p" | field seconds)
  proc=$(wall "$tool" analyze --jobs 1 "$p")
  if [ "${f##*.}" = mp3 ]; then mp=$(wall mpg123 -q -w /dev/null "$p"); else mp=""; fi
  au=$(wall aubio tempo "$p")
  bt=$(wall bash -c "sox '$p' -t raw -r 44100 -e float -c 1 - 2>/dev/null | bpm -m 100 -x 210")
  x() { [ -n "$1" ] && printf '%.0f' "$(echo "180 / $1" | bc -l)" || printf -- '-'; }
  printf '%-11s %12s %12s %12s %12s %12s\n' "$f" "$(x "$inner")" "$(x "$proc")" "$(x "$mp")" "$(x "$au")" "$(x "$bt")"
done
echo "(x = seconds of audio per second; analyze-x counts the analysis itself, process-x the whole"
echo " brevolta-tool run, mpg123-x decoding to /dev/null, aubio-x and bpm-x their whole runs)"

echo
echo "== 2. analyze --jobs N on 32 MP3 tracks of 150 s"
"$gen" --write-tracks "$work/batch" 32
ls "$work"/batch/*.wav | xargs -P "$maxjobs" -I{} sh -c 'lame --quiet -b 192 "$1" "${1%.wav}.mp3" && rm "$1"' _ {}
one=""
printf '%6s %10s %10s %10s\n' jobs seconds speedup x-realtime
for n in 1 2 4 8 16 32 64; do
  [ "$n" -gt "$maxjobs" ] && break
  s=$(wall "$tool" analyze --jobs "$n" "$work"/batch/*.mp3)
  [ -z "$one" ] && one=$s
  printf '%6d %10s %10.2f %10.0f\n' "$n" "$s" "$(echo "$one / $s" | bc -l)" "$(echo "32 * 150 / $s" | bc -l)"
done
echo "(cores: $(nproc); other work on the machine counts against the speed-up)"

echo
echo "== 3. Tempos found (true tempo, first beat frame; Brevolta's tempo, first beat's distance"
echo "   from the beat grid in beats, accuracy; aubio tempo; bpm-tools with -m 100 -x 210)"
cases=(
  "steady115 drums 60 115.5 9000 0"
  "steady124 drums 60 124 20000 0"
  "steady128 drums 60 128 12345 0"
  "steady138 drums 60 138.12 8103 0"
  "steady150 drums 60 150 9999 0"
  "steady174 drums 60 174 2000 0"
  "steady190 drums 60 190 11000 0"
  "steady199 drums 60 199 5000 0"
  "hats120 drums 60 120 5000 1"
  "hats128 drums 60 128 2205 1"
  "hats138 drums 60 138.12 8103 1"
  "hats174 drums 60 174 800 1"
  "hats183 drums 60 183 9000 1"
  "edge110.05 drums 60 110.05 441 0"
  "edge199.5 drums 60 199.5 5000 0"
  "ramp120-132 drums 90 120 2000 0 132"
  "ninety drums 60 90 3000 0"
  "ninetyhats drums 60 90 3000 1"
  "silence silence 20"
  "noise noise 60"
)
printf '%-12s %8s %7s | %9s %7s %4s | %8s | %8s\n' track bpm first brevolta beat acc aubio bpm-tools
for c in "${cases[@]}"; do
  set -- $c
  name=$1; shift
  "$gen" --write-track "$work/$name.wav" "$@"
  bpm=""; first=""
  [ "$1" = drums ] && bpm=$3 && first=$4
  r=$("$tool" analyze --jobs 1 "$work/$name.wav")
  mine=$(echo "$r" | python3 -c "
import json,sys
d=json.loads(sys.stdin.readline()); bpm='$bpm'; first='$first'
if d.get('noBPM',1): print('none', '-', d.get('accuracy',0)); sys.exit()
off='-'
if bpm and first:
    p=2646000/float(bpm); x=(d['firstBeatSamp']-int(first))/p; off='%+.3f'%(x-round(x))
print('%.3f'%d['bpm'], off, d['accuracy'])")
  set -- $mine
  printf '%-12s %8s %7s | %9s %7s %4s | %8s | %8s\n' "$name" "${bpm:--}" "${first:--}" "$1" "$2" "$3" \
    "$(aubiotempo "$work/$name.wav")" "$(bpmtools "$work/$name.wav")"
done
# The empty file: nothing to analyse at all.
"$gen" --write-track "$work/empty.wav" silence 0
r=$("$tool" analyze --jobs 1 "$work/empty.wav")
printf '%-12s %8s %7s | %9s totalSamples %s durationSecs %s\n' empty - - "$(echo "$r" | field noBPM | sed 's/1/none/')" \
  "$(echo "$r" | field totalSamples)" "$(echo "$r" | field durationSecs)"
