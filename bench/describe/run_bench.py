#!/usr/bin/python3
"""Scores the track analysis on the set of build_set.py, with aubio's tempo
(aubio tempo) and bpm-tools' bpm measured beside it in the same run.

  /usr/bin/python3 bench/describe/run_bench.py SET_DIR ANALYSE_PROGRAM [--half tune|report|all]
      [--misses] [--no-stability]

Scored as MIREX scores them:
  tempo Acc1  the answer within 4% of the file's tempo
  tempo Acc2  within 4% of the tempo or of its double, half, triple or third
  key         weighted: the same key 1.0, the key a fifth above 0.5, the
              relative key 0.3, the parallel key 0.2, anything else 0
  no key      the share of the inputs without pitch (clicks, drum loops,
              noise, silence, speech) given no key
  no beat     the share of noise, silence and speech without a steady beat
Each figure per half of the set (tune, report) and per source.
  stability   for report-half music re-encoded with the ffmpeg program (FLAC,
              MP3 128k, AAC 128k, Opus 96k, WAV at 22050 and 48000 Hz): the
              share with the tempo within 1% of the 44100 Hz WAV's and the
              same key
"""
import concurrent.futures
import json
import os
import subprocess
import sys

JOBS = int(os.environ.get("JOBS", "6"))


def ours(program, files):
    """The analysis of every file, by chunks in parallel."""
    chunks = [files[i::JOBS] for i in range(JOBS)]

    def run(chunk):
        if not chunk:
            return []
        out = subprocess.run([program] + chunk, stdout=subprocess.PIPE, check=False).stdout
        return [json.loads(line) for line in out.decode().splitlines() if line.strip()]

    results = {}
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        for part in pool.map(run, chunks):
            for r in part:
                results[r["file"]] = r
    return results


def aubio_tempo(path):
    out = subprocess.run(["aubio", "tempo", path], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout.decode().split()
    try:
        return float(out[0])
    except (IndexError, ValueError):
        return 0.0


def bpm_tools(path):
    sox = subprocess.Popen(["sox", path, "-t", "raw", "-r", "44100", "-e", "float", "-c", "1", "-"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = subprocess.run(["bpm"], stdin=sox.stdout, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout.decode().split()
    sox.wait()
    try:
        return float(out[0])
    except (IndexError, ValueError):
        return 0.0


def others(set_dir, files):
    """aubio's and bpm's tempo of every file, kept in the set folder between runs."""
    cache_path = os.path.join(set_dir, "others.json")
    cache = json.load(open(cache_path)) if os.path.exists(cache_path) else {}
    todo = [f for f in files if f not in cache]

    def run(f):
        return f, {"aubio": aubio_tempo(f), "bpm": bpm_tools(f)}

    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        for f, r in pool.map(run, todo):
            cache[f] = r
    with open(cache_path, "w") as out:
        json.dump(cache, out)
    return cache


def acc1(est, ref):
    return est > 0 and abs(est - ref) <= 0.04 * ref


def acc2(est, ref):
    return any(acc1(est, ref * m) for m in (1.0, 2.0, 0.5, 3.0, 1.0 / 3.0))


def key_score(est, ref):
    """MIREX weighted key score; est and ref as (tonic, 'major'|'minor'), est None for no key."""
    if est is None:
        return 0.0
    (et, em), (rt, rm) = est, ref
    if em == rm and et == rt:
        return 1.0
    if em == rm and et == (rt + 7) % 12:
        return 0.5
    if rm == "major" and em == "minor" and et == (rt + 9) % 12:
        return 0.3
    if rm == "minor" and em == "major" and et == (rt + 3) % 12:
        return 0.3
    if em != rm and et == rt:
        return 0.2
    return 0.0


class Tally:
    def __init__(self):
        self.sums = {}

    def add(self, name, value):
        s = self.sums.setdefault(name, [0.0, 0])
        s[0] += float(value)
        s[1] += 1

    def text(self, name):
        s = self.sums.get(name)
        return "    -" if not s else "%5.3f" % (s[0] / s[1])

    def count(self, name):
        return self.sums.get(name, [0, 0])[1]


COLUMNS = [("n", None), ("Acc1", "acc1"), ("Acc2", "acc2"), ("aubio1", "aubio1"),
           ("aubio2", "aubio2"), ("bpm1", "bpm1"), ("bpm2", "bpm2"), ("key", "key"),
           ("nokey", "nokey"), ("nobeat", "nobeat")]


def score(items, mine, theirs):
    groups = {}
    for it in items:
        r = mine.get(it["file"])
        if r is None:
            continue
        for g in (it["source"], it["source"] + "/" + it["detail"], "all"):
            t = groups.setdefault(g, Tally())
            t.add("n", 1)
            if "tempo" in it:
                ref = it["tempo"]
                t.add("acc1", acc1(r["tempo_bpm"], ref))
                t.add("acc2", acc2(r["tempo_bpm"], ref))
                o = theirs[it["file"]]
                t.add("aubio1", acc1(o["aubio"], ref))
                t.add("aubio2", acc2(o["aubio"], ref))
                t.add("bpm1", acc1(o["bpm"], ref))
                t.add("bpm2", acc2(o["bpm"], ref))
            if "key" in it:
                est = None if r["key"] is None else (r["key_tonic"], r["key_mode"])
                t.add("key", key_score(est, tuple(it["key"])))
            if it.get("unpitched"):
                t.add("nokey", r["key"] is None)
            if it["source"] == "nokey":
                t.add("nobeat", not r["steady_beat"])
    return groups


def print_table(title, groups):
    print(title)
    print("%-22s" % "source" + "".join("%7s" % c for c, _ in COLUMNS))
    order = sorted(groups, key=lambda g: (g == "all", g.split("/")[0], "/" in g, g))
    for g in order:
        t = groups[g]
        row = "%-22s%7d" % (g, t.count("n"))
        row += "".join("%7s" % t.text(k) for _, k in COLUMNS[1:])
        print(row)
    print()


def loops_acc1(items, mine):
    hits = [acc1(mine[it["file"]]["tempo_bpm"], it["tempo"]) for it in items
            if it["source"] in ("click", "loop") and it["file"] in mine]
    return sum(hits) / max(1, len(hits))


def misses(items, mine, limit=40):
    """The tempo and key answers that missed, for tuning."""
    lines = []
    for it in items:
        r = mine.get(it["file"])
        if r is None:
            continue
        if "tempo" in it and not acc1(r["tempo_bpm"], it["tempo"]):
            lines.append("tempo %7.2f for %7.2f  conf %.2f half %.2f  %s" % (
                r["tempo_bpm"], it["tempo"], r["tempo_confidence"], r["half_beat_share"],
                os.path.basename(it["file"])))
        if "key" in it:
            est = None if r["key"] is None else (r["key_tonic"], r["key_mode"])
            if key_score(est, tuple(it["key"])) < 1.0:
                lines.append("key %-9s for %-2d %-5s coh %.2f corr %.2f  %s" % (
                    r["key"], it["key"][0], it["key"][1], r["tuning_coherence"], r["key_correlation"],
                    os.path.basename(it["file"])))
        if it.get("unpitched") and r["key"] is not None:
            lines.append("key %-9s on unpitched  coh %.2f corr %.2f spread %.2f  %s" % (
                r["key"], r["tuning_coherence"], r["key_correlation"], r.get("pitch_spread", 0),
                os.path.basename(it["file"])))
    return lines[:limit]


# The same recording in other encodings and at other rates (encoded with
# the ffmpeg program into the set folder, kept between runs).
VARIANTS = [
    ("flac", ".flac", ["-c:a", "flac"]),
    ("mp3-128k", ".mp3", ["-c:a", "libmp3lame", "-b:a", "128k"]),
    ("aac-128k", ".m4a", ["-c:a", "aac", "-b:a", "128k"]),
    ("opus-96k", ".opus", ["-c:a", "libopus", "-b:a", "96k"]),
    ("wav-22050", ".wav", ["-ar", "22050", "-c:a", "pcm_s16le"]),
    ("wav-48000", ".wav", ["-ar", "48000", "-c:a", "pcm_s16le"]),
]
STABILITY_ITEMS = 60  # of the report half's music (MIDI renders and tonal pieces)


def encode_variants(set_dir, items):
    out_dir = os.path.join(set_dir, "stability")
    os.makedirs(out_dir, exist_ok=True)
    jobs = []
    for it in items:
        base = os.path.splitext(os.path.basename(it["file"]))[0]
        for name, ext, args in VARIANTS:
            target = os.path.join(out_dir, "%s.%s%s" % (base, name, ext))
            jobs.append((it["file"], name, target, args))

    def run(job):
        src, name, target, args = job
        if not os.path.exists(target):
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", src] + args + [target],
                           check=True)
        return src, name, target

    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        return list(pool.map(run, jobs))


def stability(set_dir, items, program):
    """Tempo within 1% and the same key (or no key for both) in every variant
    as in the WAV file."""
    music = [it for it in items if it["half"] == "report" and it["source"] in ("midi", "tonal")]
    music = music[:STABILITY_ITEMS]
    encoded = encode_variants(set_dir, music)
    mine = ours(program, [it["file"] for it in music] + [t for _, _, t in encoded])
    tally = Tally()
    for src, name, target in encoded:
        a, b = mine.get(src), mine.get(target)
        if a is None or b is None:
            tally.add(name + "/tempo", False)
            tally.add(name + "/key", False)
            continue
        same_tempo = (a["tempo_bpm"] == 0 and b["tempo_bpm"] == 0) or \
            (a["tempo_bpm"] > 0 and abs(b["tempo_bpm"] - a["tempo_bpm"]) <= 0.01 * a["tempo_bpm"])
        same_key = a["key"] == b["key"]
        for group in (name, "all"):
            tally.add(group + "/tempo", same_tempo)
            tally.add(group + "/key", same_key)
    print("== stability: %d report-half pieces, each as FLAC, MP3 128k, AAC 128k, Opus 96k and WAV "
          "at 22050 and 48000 Hz against its 44100 Hz WAV" % len(music))
    print("%-12s%9s%9s" % ("variant", "tempo1%", "samekey"))
    for name in [v[0] for v in VARIANTS] + ["all"]:
        print("%-12s%9s%9s" % (name, tally.text(name + "/tempo"), tally.text(name + "/key")))
    print()


def main():
    set_dir, program = sys.argv[1], sys.argv[2]
    half = sys.argv[sys.argv.index("--half") + 1] if "--half" in sys.argv else "all"
    items = json.load(open(os.path.join(set_dir, "set.json")))
    files = [it["file"] for it in items]
    mine = ours(program, files)
    with open(os.path.join(set_dir, "ours.json"), "w") as out:
        json.dump(mine, out)
    theirs = others(set_dir, files)
    for h in ("tune", "report"):
        if half not in ("all", h):
            continue
        part = [it for it in items if it["half"] == h]
        print_table("== %s half: %d items (Acc1/Acc2: ours; aubio tempo; bpm-tools bpm)" % (h, len(part)),
                    score(part, mine, theirs))
        print("%s half: loops (clicks and drum loops) Acc1 %.3f\n" % (h, loops_acc1(part, mine)))
    if "--no-stability" not in sys.argv:
        stability(set_dir, items, program)
    if "--misses" in sys.argv:
        print("\n".join(misses([it for it in items if half in ("all", it["half"])], mine, 200)))


if __name__ == "__main__":
    main()
