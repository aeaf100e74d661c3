#!/bin/bash
# Whole processes: `brenn fingerprint` against fpcalc on one 44.1 kHz stereo
# WAV file, and `brenn fingerprint -j N` over a batch of WAV files at N = 1
# and N = the cores the script is given (taskset and cgroups count). The
# files are cut from the shipped clips into a temporary folder that is
# removed at the end. hyperfine times the runs when it is installed;
# otherwise each command is timed as the best of a few runs.
# With CORPUS_DIR (made by bench/make_corpus.sh), also one 207 s track of
# real music as WAV, FLAC, MP3, AAC (.m4a) and Opus, each program pinned to
# one core, with the medians of wall and CPU time and the share of brenn's
# CPU time that decoding takes (bench/read_audio reads the file as brenn
# does and throws the samples away).
#   bench/programs.sh BUILD_DIR [CORPUS_DIR]
set -euo pipefail

build=${1:?usage: bench/programs.sh BUILD_DIR [CORPUS_DIR]}
corpus=${2:-}
brenn=$build/brenn
wavs=$build/bench/bench_wavs
cores=$(nproc)  # the CPUs this process may run on
# The first of them: the one-core runs are pinned there.
one_cpu=$(/usr/bin/python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
single_seconds=180
batch_files=60
batch_seconds=36

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/one" "$work/batch"
"$wavs" "$work/one" 1 "$single_seconds"
"$wavs" "$work/batch" "$batch_files" "$batch_seconds"
one=$work/one/clip000.wav
# The same audio as 32-bit floats: every sample goes through the host's
# rounding to 16 bits.
float=$work/one/float.wav
ffmpeg -nostdin -loglevel error -i "$one" -c:a pcm_f32le "$float"

# Every command must succeed once before it is timed (fpcalc is the exception:
# Debian's fpcalc 1.5.1 reports the end of a WAV file as a decoding error
# after printing its fingerprint).
"$brenn" fingerprint -q "$one" > /dev/null
"$brenn" fingerprint -q "$float" > /dev/null
"$brenn" fingerprint -q -j 1 "$work/batch" > /dev/null
fpcalc -length 0 "$one" > /dev/null 2>&1 || true

# Prints the best wall time of a command over `runs` runs and the mean CPU
# time (user and system) of a run, in seconds.
best_of() {
  local runs=$1; shift
  if command -v hyperfine > /dev/null; then
    hyperfine -N -i --style none --warmup 1 --runs "$runs" --export-json "$work/t.json" \
      "$(printf '%q ' "$@")" > /dev/null 2>&1
    /usr/bin/python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(min(r["times"]), r["user"] + r["system"])' "$work/t.json"
  else
    /usr/bin/python3 - "$runs" "$@" <<'PY'
import os, subprocess, sys, time
best, cpu, runs = None, 0.0, int(sys.argv[1])
for _ in range(runs):
    t0 = time.perf_counter()
    child = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    t = time.perf_counter() - t0
    best = t if best is None else min(best, t)
    cpu += usage.ru_utime + usage.ru_stime
print(best, cpu / runs)
PY
  fi
}

# calc FORMAT EXPRESSION: the value of an arithmetic expression of numbers.
calc() { /usr/bin/python3 -c "print('$1' % ($2))"; }
load() { cut -d ' ' -f 1 /proc/loadavg; }
timer=$(command -v hyperfine > /dev/null && echo hyperfine || echo python)
row() { printf '%-34s %8.3f s %7.0fx real time   CPU %6.3f s\n' "$1" "$2" "$(calc %f "$4 / $2")" "$3"; }

echo "Whole processes on one ${single_seconds} s 44100 Hz stereo WAV file, best of 10 (timer: $timer; load average $(load))"
read -r t_brenn c_brenn < <(best_of 10 "$brenn" fingerprint -q "$one")
read -r t_fpcalc c_fpcalc < <(best_of 10 fpcalc -length 0 "$one")
read -r t_float c_float < <(best_of 10 "$brenn" fingerprint -q "$float")
row "brenn fingerprint" "$t_brenn" "$c_brenn" "$single_seconds"
row "fpcalc -length 0 (the whole file)" "$t_fpcalc" "$c_fpcalc" "$single_seconds"
echo "brenn is $(calc %.2f "$t_fpcalc / $t_brenn")x as fast as fpcalc"
row "brenn fingerprint, float WAV" "$t_float" "$c_float" "$single_seconds"

echo
audio=$((batch_files * batch_seconds))
echo "brenn fingerprint -j N over ${batch_files} WAV files of ${batch_seconds} s (44100 Hz stereo), best of 5, ${cores} cores (timer: $timer; load average $(load))"
read -r t_1 c_1 < <(best_of 5 "$brenn" fingerprint -q -j 1 "$work/batch")
read -r t_n c_n < <(best_of 5 "$brenn" fingerprint -q -j "$cores" "$work/batch")
row "-j 1" "$t_1" "$c_1" "$audio"
row "-j $cores" "$t_n" "$c_n" "$audio"
speedup=$(calc %.2f "$t_1 / $t_n")
echo "-j $cores is ${speedup}x as fast as -j 1: $(calc %.2f "$speedup / $cores") N" \
  "(CPU time per batch at -j $cores: $(calc %.2f "$c_n / $c_1") of -j 1's;" \
  "other work on the machine takes cores from the -j $cores run)"
# Fewer workers than cores: how far the batch scales while cores are free
# (a load average of L leaves about cores - L of them).
for n in 2 4 8; do
  [ "$n" -lt "$cores" ] || break
  read -r t_k c_k < <(best_of 5 "$brenn" fingerprint -q -j "$n" "$work/batch")
  echo "-j $n: $(calc %.3f "$t_k") s, $(calc %.2f "$t_1 / $t_k")x as fast as -j 1: $(calc %.2f "$t_1 / $t_k / $n") N (load average $(load))"
done

[ -n "$corpus" ] || exit 0
echo
# median_of RUNS COMMAND...: the median wall time and the mean CPU time of a run.
median_of() {
  local runs=$1; shift
  hyperfine -N -i --style none --warmup 1 --runs "$runs" --export-json "$work/m.json" \
    "$(printf '%q ' "$@")" > /dev/null 2>&1
  /usr/bin/python3 -c '
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(statistics.median(r["times"]), r["user"] + r["system"])' "$work/m.json"
}
pin=(taskset -c "$one_cpu")
echo "One 207 s track of real music (bench/make_corpus.sh), each program on one core (CPU $one_cpu), medians of 9 runs (load average $(load))"
printf '%-6s %9s %9s %9s %9s %8s %8s %9s\n' format "brenn" "CPU" "fpcalc" "CPU" "wall x" "CPU x" "decoding"
for ext in wav flac mp3 m4a opus; do
  f=$corpus/$ext/long-207s.$ext
  [ -f "$f" ] || continue
  read -r t_b c_b < <(median_of 9 "${pin[@]}" "$brenn" fingerprint -q "$f")
  read -r t_p c_p < <(median_of 9 "${pin[@]}" fpcalc -length 0 "$f")
  read -r t_d c_d < <(median_of 9 "${pin[@]}" "$build/bench/read_audio" "$f")
  printf '%-6s %7.3f s %7.3f s %7.3f s %7.3f s %7.2fx %7.2fx %8.0f%%\n' "$ext" "$t_b" "$c_b" "$t_p" "$c_p" \
    "$(calc %f "$t_p / $t_b")" "$(calc %f "$c_p / $c_b")" "$(calc %f "100 * $c_d / $c_b")"
done
