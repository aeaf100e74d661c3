#!/bin/bash
# Whole processes: `brenn fingerprint` against fpcalc on one 44.1 kHz stereo
# WAV file, and `brenn fingerprint -j N` over a batch of WAV files at N = 1
# and N = the number of cores. The files are cut from the shipped clips into a
# temporary folder that is removed at the end. hyperfine times the runs when
# it is installed; otherwise each command is timed as the best of a few runs.
#   bench/programs.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: bench/programs.sh BUILD_DIR}
brenn=$build/brenn
wavs=$build/bench/bench_wavs
cores=$(nproc)
single_seconds=180
batch_files=60
batch_seconds=36

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/one" "$work/batch"
"$wavs" "$work/one" 1 "$single_seconds"
"$wavs" "$work/batch" "$batch_files" "$batch_seconds"
one=$work/one/clip000.wav

# Every command must succeed once before it is timed (fpcalc is the exception:
# Debian's fpcalc 1.5.1 reports the end of a WAV file as a decoding error
# after printing its fingerprint).
"$brenn" fingerprint -q "$one" > /dev/null
"$brenn" fingerprint -q -j 1 "$work/batch" > /dev/null
fpcalc -length 0 "$one" > /dev/null 2>&1 || true

# Prints the best wall time in seconds of a command, over `runs` runs.
best_of() {
  local runs=$1; shift
  if command -v hyperfine > /dev/null; then
    hyperfine -N -i --style none --warmup 1 --runs "$runs" --export-json "$work/t.json" \
      "$(printf '%q ' "$@")" > /dev/null 2>&1
    /usr/bin/python3 -c 'import json,sys; print(min(json.load(open(sys.argv[1]))["results"][0]["times"]))' \
      "$work/t.json"
  else
    /usr/bin/python3 - "$runs" "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(int(sys.argv[1])):
    t0 = time.perf_counter()
    subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = time.perf_counter() - t0
    best = t if best is None else min(best, t)
print(best)
PY
  fi
}

ratio() { /usr/bin/python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
realtime() { /usr/bin/python3 -c "import sys; print('%.0f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

load() { cut -d ' ' -f 1 /proc/loadavg; }

echo "Whole processes on one ${single_seconds} s 44100 Hz stereo WAV file, best of 10 (timer: $(command -v hyperfine > /dev/null && echo hyperfine || echo python); load average $(load))"
t_brenn=$(best_of 10 "$brenn" fingerprint -q "$one")
t_fpcalc=$(best_of 10 fpcalc -length 0 "$one")
printf '%-34s %8.3f s %7sx real time\n' "brenn fingerprint" "$t_brenn" "$(realtime "$single_seconds" "$t_brenn")"
printf '%-34s %8.3f s %7sx real time\n' "fpcalc -length 0 (the whole file)" "$t_fpcalc" "$(realtime "$single_seconds" "$t_fpcalc")"
echo "brenn is $(ratio "$t_fpcalc" "$t_brenn")x as fast as fpcalc"

echo
audio=$((batch_files * batch_seconds))
echo "brenn fingerprint -j N over ${batch_files} WAV files of ${batch_seconds} s (44100 Hz stereo), best of 5, ${cores} cores, load average $(load)"
t_1=$(best_of 5 "$brenn" fingerprint -q -j 1 "$work/batch")
t_n=$(best_of 5 "$brenn" fingerprint -q -j "$cores" "$work/batch")
printf '%-34s %8.3f s %7sx real time\n' "-j 1" "$t_1" "$(realtime "$audio" "$t_1")"
printf '%-34s %8.3f s %7sx real time\n' "-j $cores" "$t_n" "$(realtime "$audio" "$t_n")"
speedup=$(ratio "$t_1" "$t_n")
echo "-j $cores is ${speedup}x as fast as -j 1: $(/usr/bin/python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / int(sys.argv[2])))" "$speedup" "$cores") N"
