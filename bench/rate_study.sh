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
# of same-clip pairs, the highest score of different-clip pairs.
set -euo pipefail

BRENN=${1:-build/x64/brenn}
WORK=${2:-$(mktemp -d)}
HERE=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${JOBS:-4}
mkdir -p "$WORK/src" "$WORK/prints"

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

/usr/bin/python3 - "$BRENN" "$WORK/prints" $CANONICAL <<'EOF'
import itertools, os, subprocess, sys
brenn, prints, canon = sys.argv[1], sys.argv[2], sys.argv[3:]
def score(a, b):
    out = subprocess.run([brenn, "compare", a, b], capture_output=True, text=True, check=True).stdout
    return float(out.split("similarity: ")[1].split()[0])
print("%-7s %9s %9s %9s %s" % ("rate", "same_min", "same_mean", "diff_max", "lowest pair"))
for c in canon:
    d = os.path.join(prints, c)
    files = sorted(f for f in os.listdir(d) if f.endswith(".xml"))
    same, diff = [], []
    for a, b in itertools.combinations(files, 2):
        s = score(os.path.join(d, a), os.path.join(d, b))
        (same if a.split("@")[0] == b.split("@")[0] else diff).append((s, a, b))
    lo = min(same)
    print("%-7s %9.4f %9.4f %9.4f %s ~ %s" % (c, lo[0], sum(s for s, _, _ in same) / len(same),
                                              max(diff)[0], lo[1][:-4], lo[2][:-4]))
EOF
