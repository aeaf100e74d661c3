#!/bin/bash
# Which rate should a collection of mixed sample rates be converted to before
# fingerprinting? Makes copies of the shipped clips at 8000, 22050, 44100,
# 48000 and 96000 Hz, mono and stereo, converts every copy to each of the
# module's eight rates with libsoxr, and scores every pair of copies of the
# same clip (and of different clips) with brenn compare.
#
#   bench/rate_study.sh [BRENN] [WORKDIR]
#
# BRENN defaults to build/x64/brenn. The conversion uses brenn fingerprint
# --rate when the program has it, else ffmpeg's libsoxr resampler at the same
# quality. Prints one line per canonical rate: the lowest and the mean score
# of same-clip pairs, the lowest without the 8000 Hz copies, the highest
# score of different-clip pairs (the same
# copy format of two clips). The last line, "compare", scores the audio
# files themselves with brenn compare, which converts two files of
# different rates on its own (pairs of different rates only).
set -euo pipefail

BRENN=${1:-build/x64/brenn}
WORK=${2:-$(mktemp -d)}
HERE=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${JOBS:-4}
mkdir -p "$WORK/src" "$WORK/prints" "$WORK/bin"
# A copy of the program and its module, so a rebuild meanwhile changes nothing.
cp "$BRENN" "$(dirname "$BRENN")/libbrenn.so" "$WORK/bin/"
BRENN="$WORK/bin/brenn"

SOURCE_RATES="8000 22050 44100 48000 96000"
CANONICAL="native 11025 16000 22050 24000 32000 44100 48000 96000"
CLIPS=$(cd "$HERE/samples" && ls *.ogg)

# The copies, as 16-bit WAV files a collection would hold.
for clip in $CLIPS; do
  name=${clip%.ogg}
  for rate in $SOURCE_RATES; do
    for ch in 1 2; do
      out="$WORK/src/$name@$rate-$ch.wav"
      [ -s "$out" ] || ffmpeg -nostdin -loglevel error -y -i "$HERE/samples/$clip" \
        -af "aresample=resampler=soxr:precision=20" -ar "$rate" -ac "$ch" -c:a pcm_s16le "$out"
    done
  done
done

has_rate=0
"$BRENN" fingerprint --help | grep -q -- "--rate" && has_rate=1

for canon in $CANONICAL; do
  dir="$WORK/prints/$canon"
  mkdir -p "$dir"
  if [ "$canon" = native ] || [ $has_rate = 1 ]; then
    opts=()
    [ "$canon" = native ] || opts=(--rate "$canon")
    "$BRENN" fingerprint -q -j "$JOBS" "${opts[@]}" -o "$dir" "$WORK/src"
  else
    conv="$WORK/conv/$canon"
    mkdir -p "$conv"
    for f in "$WORK"/src/*.wav; do
      ffmpeg -nostdin -loglevel error -y -i "$f" -af "aresample=resampler=soxr:precision=20" \
        -ar "$canon" -c:a pcm_s16le "$conv/$(basename "$f")"
    done
    "$BRENN" fingerprint -q -j "$JOBS" -o "$dir" "$conv"
  fi
done

/usr/bin/python3 - "$BRENN" "$WORK" $CANONICAL compare <<'EOF'
import itertools, os, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
brenn, work, canon = sys.argv[1], sys.argv[2], sys.argv[3:]
def score(pair):
    out = subprocess.run([brenn, "compare", pair[0], pair[1]], capture_output=True, text=True, check=True).stdout
    return float(out.split("similarity: ")[1].split()[0])
print("%-8s %9s %9s %10s %9s  %s" % ("rate", "same_min", "same_mean", "min_no8k", "diff_max", "lowest pair"))
for c in canon:
    d, ext = (os.path.join(work, "src"), ".wav") if c == "compare" else (os.path.join(work, "prints", c), ".xml")
    files = sorted(f for f in os.listdir(d) if f.endswith(ext))
    same, diff = [], []
    for a, b in itertools.combinations(files, 2):
        (clip_a, copy_a), (clip_b, copy_b) = a[:-4].split("@"), b[:-4].split("@")
        if clip_a == clip_b and (c != "compare" or copy_a.split("-")[0] != copy_b.split("-")[0]):
            same.append((a, b))
        elif clip_a != clip_b and copy_a == copy_b:
            diff.append((a, b))
    with ThreadPoolExecutor(int(os.environ.get("JOBS", "4"))) as pool:
        s_same = list(pool.map(score, [(os.path.join(d, a), os.path.join(d, b)) for a, b in same]))
        s_diff = list(pool.map(score, [(os.path.join(d, a), os.path.join(d, b)) for a, b in diff]))
    low = min(range(len(same)), key=lambda i: s_same[i])
    # Without the 8000 Hz copies, which lack the top of the band the module analyses.
    no8k = min(x for x, (a, b) in zip(s_same, same) if "@8000-" not in a + b)
    print("%-8s %9.4f %9.4f %10.4f %9.4f  %s ~ %s" % (c, s_same[low], sum(s_same) / len(s_same), no8k,
                                                      max(s_diff), same[low][0][:-4], same[low][1][:-4]))
EOF
