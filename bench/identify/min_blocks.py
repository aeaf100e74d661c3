#!/usr/bin/python3
"""Measures the fewest blocks a clip needs for brenn match's verdict.

Indexes the shipped samples into a fresh library, cuts excerpts of 4 to 12 s
(every half second) at several starts out of each, as WAV and as MP3 at
64 kbit/s, matches them all, and prints per block count of the clip the
lowest score against its own recording, the highest against another one,
and how many excerpts were found at rank 1 with the offset within a block.
The minimum is the smallest count from which on every excerpt of its own
recording scores at least the threshold and every other recording below it.

usage: bench/identify/min_blocks.py BRENN [--keep DIR]
"""
import argparse
import collections
import glob
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = os.path.join(HERE, "..", "..", "samples")
THRESHOLD = 0.61
BLOCK_S = 64 * 128 / 11025


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def duration(path):
    return float(run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path]))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("brenn")
    p.add_argument("--keep", help="keep the excerpts and the library in this folder")
    a = p.parse_args()
    work = a.keep or tempfile.mkdtemp(prefix="brenn-min-blocks-")
    os.makedirs(work, exist_ok=True)
    samples = sorted(glob.glob(os.path.join(SAMPLES, "*.ogg")))
    db = os.path.join(work, "library.sqlite")
    if os.path.exists(db):
        os.remove(db)
    run([a.brenn, "index", "-q", "--db", db] + samples)
    clips = []  # (path, sample, start)
    for sample in samples:
        total = duration(sample)
        name = os.path.splitext(os.path.basename(sample))[0]
        for tenths in range(40, 121, 5):
            length = tenths / 10
            starts = [s / 10 for s in range(0, int((total - length) * 10) + 1, 17)][:5]
            for start in starts:
                for codec, ext in ((["-c:a", "pcm_s16le"], "wav"), (["-c:a", "libmp3lame", "-b:a", "64k"], "mp3")):
                    out = os.path.join(work, "%s-%.1f-%.1f.%s" % (name, start, length, ext))
                    if not os.path.exists(out):
                        run(["ffmpeg", "-v", "error", "-y", "-ss", str(start), "-t", str(length), "-i", sample]
                            + codec + [out])
                    clips.append((out, sample, start))
    by_count = collections.defaultdict(lambda: {"own": [], "other": [], "found": 0, "clips": 0})
    for k in range(0, len(clips), 50):
        part = clips[k:k + 50]
        answers = json.loads(run([a.brenn, "match", "--db", db, "--format", "json", "-n", "4"]
                                 + [c[0] for c in part]))
        for (path, sample, start), answer in zip(part, answers):
            row = by_count[answer["blocks"]]
            row["clips"] += 1
            own = os.path.realpath(sample)
            for rank, m in enumerate(answer["matches"]):
                if os.path.realpath(m["path"]) == own:
                    row["own"].append(m["similarity"])
                    if rank == 0 and abs(m["offset_s"] - start) <= BLOCK_S:
                        row["found"] += 1
                else:
                    row["other"].append(m["similarity"])
    print("| blocks | clips | own recording, lowest | median | other recordings, highest | rank 1, offset within a block |")
    print("|---|---|---|---|---|---|")
    good = {}
    for count in sorted(by_count):
        row = by_count[count]
        own, other = sorted(row["own"]), row["other"]
        good[count] = own[0] >= THRESHOLD and max(other) < THRESHOLD
        print("| %d | %d | %.3f | %.3f | %.3f | %d of %d |" % (
            count, row["clips"], own[0], own[len(own) // 2], max(other), row["found"], row["clips"]))
    counts = sorted(good)
    minimum = next((c for c in counts if all(good[d] for d in counts if d >= c)), None)
    print("fewest blocks from which every excerpt scores >= %.2f against its recording and every other "
          "recording below: %s" % (THRESHOLD, minimum))


if __name__ == "__main__":
    sys.exit(main())
