#!/usr/bin/python3
"""The identification benchmark: real and synthesised music against a library.

  /usr/bin/python3 bench/identify/run_bench.py BRENN OUT_DIR [--recordings N]
        [--held-out N] [--no-peer] [--jobs N]

Builds its set into OUT_DIR (a build folder; audio is never committed):
  recordings  music that Debian packages ship (fetched with apt-get download
              and unpacked with dpkg-deb, nothing installed): the soundtracks
              of games as they are, tracker modules rendered with openmpt123
              (xmp when openmpt123 cannot), MIDI files rendered with
              fluidsynth through a General MIDI soundfont, and pieces
              synthesised here (drums, bass, chords, a tune); 30 s to 3 min
              each, as 44100 Hz stereo WAV.
  library     N recordings (default 60), indexed with brenn index; a further
              --held-out recordings (default N/6) are left out of it.
  clips       of 10 and 20 s at a random start of every recording, in the
              variants: the WAV itself, MP3 64 kbit/s, AAC 64 kbit/s, Opus 32
              kbit/s, 16000 and 48000 Hz, gain -20 dB, reverb, pink noise at
              20 dB SNR, speed -2% and +2% (ffmpeg and sox).
Every clip is matched with brenn match --format json. Printed per variant and
length: rank 1 (the clip's recording is the best track), offset (rank 1 and
the offset within 1 s of the clip's start), accepted (rank 1 with the
verdict match), and for the held-out clips false accepts (the best track
has the verdict match), with the time per query (fingerprinting included).
The peer, fpcalc -raw, is measured beside it on the same clips: each clip's
raw fingerprint is aligned with every recording's at every offset, the
score is 1 minus the bit-error rate of the best one, accepted at
PEER_ACCEPT and more.
"""
import argparse
import collections
import concurrent.futures
import glob
import hashlib
import json
import os
import random
import subprocess
import sys
import time
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from library_threshold import synth_piece  # noqa: E402

RATE = 44100
MIN_S, MAX_S = 30, 180
LENGTHS = (10, 20)
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
# Debian packages of free music, by name: game soundtracks (Ogg), tracker
# modules and MIDI files.
PACKAGES = ["neverball-data", "frozen-bubble-data", "chromium-bsu-data", "tecnoballz-data",
            "circuslinux-data", "kobodeluxe-data", "liquidwar-data", "pangzero"]
AUDIO = (".ogg", ".mp3", ".flac", ".wav", ".opus")
MODULES = (".mod", ".xm", ".it", ".s3m")
MIDI = (".mid", ".midi")
PEER_ACCEPT = 0.65
PEER_ITEM_S = 4096 / 3 / 11025  # one 32-bit value of fpcalc -raw
VARIANTS = [
    ("wav", "wav", None),
    ("mp3 64k", "mp3", ["-c:a", "libmp3lame", "-b:a", "64k"]),
    ("aac 64k", "m4a", ["-c:a", "aac", "-b:a", "64k"]),
    ("opus 32k", "opus", ["-c:a", "libopus", "-b:a", "32k"]),
    ("16000 Hz", "wav", ["-ar", "16000"]),
    ("48000 Hz", "wav", ["-ar", "48000"]),
    ("gain -20 dB", "wav", ["-af", "volume=-20dB"]),
    ("reverb", "wav", "sox:reverb 50 50 80"),
    ("pink noise 20 dB", "wav", "noise"),
    ("speed -2%", "wav", "sox:speed 0.98"),
    ("speed +2%", "wav", "sox:speed 1.02"),
]


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def ok(args, **kw):
    return subprocess.run(args, capture_output=True, **kw).returncode == 0


def duration(path):
    try:
        return float(run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path]))
    except (subprocess.CalledProcessError, ValueError):
        return 0.0


def unpack(out):
    """The packages' files, unpacked under out/packages/NAME."""
    debs = os.path.join(out, "debs")
    os.makedirs(debs, exist_ok=True)
    roots = []
    for name in PACKAGES:
        root = os.path.join(out, "packages", name)
        if not os.path.isdir(root):
            if not glob.glob(os.path.join(debs, name + "_*.deb")):
                if not ok(["apt-get", "download", name], cwd=debs):
                    print("  %s: not available, left out" % name, file=sys.stderr)
                    continue
            deb = sorted(glob.glob(os.path.join(debs, name + "_*.deb")))[-1]
            os.makedirs(root)
            run(["dpkg-deb", "-x", deb, root])
        roots.append((name, root))
    return roots


def render(src, dst):
    """src as 44100 Hz stereo WAV of at most MAX_S seconds; False when it cannot be."""
    ext = os.path.splitext(src)[1].lower()
    if ext in AUDIO and duration(src) < MIN_S:
        return False  # a sound effect
    tmp = dst + ".tmp.wav"
    if ext in MODULES:
        made = ok(["openmpt123", "--quiet", "--render", "--samplerate", str(RATE), "--channels", "2",
                   "--end-time", str(MAX_S), "--output", tmp, src]) or \
            ok(["xmp", "-q", "-f", str(RATE), "-o", tmp, src])
    elif ext in MIDI:
        made = ok(["fluidsynth", "-q", "-n", "-i", "-r", str(RATE), "-F", tmp, SOUNDFONT, src])
    else:
        made = ok(["ffmpeg", "-v", "error", "-y", "-i", src, tmp])
    if not made or not os.path.exists(tmp):
        return False
    made = ok(["ffmpeg", "-v", "error", "-y", "-i", tmp, "-t", str(MAX_S), "-ar", str(RATE), "-ac", "2",
               "-c:a", "pcm_s16le", dst])
    os.remove(tmp)
    if made and duration(dst) >= MIN_S:
        return True
    if os.path.exists(dst):
        os.remove(dst)
    return False


def recordings(out, wanted, seed):
    """At least `wanted` recordings as WAV files in out/recordings, sorted by name."""
    folder = os.path.join(out, "recordings")
    os.makedirs(folder, exist_ok=True)
    done = sorted(glob.glob(os.path.join(folder, "*.wav")))
    if len(done) >= wanted:
        return done[:wanted]
    sources = []
    for name, root in unpack(out):
        for path in sorted(glob.glob(os.path.join(root, "**", "*"), recursive=True)):
            if os.path.splitext(path)[1].lower() in AUDIO + MODULES + MIDI and os.path.getsize(path) > 2000:
                sources.append((name, path))
    random.Random(seed).shuffle(sources)
    seen = set()
    count = len(done)
    for name, path in sources:
        if count >= wanted * 3 // 4:  # the last quarter synthesised
            break
        digest = hashlib.sha1(open(path, "rb").read()).hexdigest()
        if digest in seen:
            continue
        seen.add(digest)
        dst = os.path.join(folder, "%s-%s.wav" % (name, digest[:10]))
        if os.path.exists(dst) or render(path, dst):
            count += 1
    k = 0
    while count < wanted:
        dst = os.path.join(folder, "synth-%03d.wav" % k)
        if not os.path.exists(dst):
            write_wav(dst, synth_piece(1000 + k, 60 + (k * 37) % 90))
        count += 1
        k += 1
    return sorted(glob.glob(os.path.join(folder, "*.wav")))[:wanted]


def read_wav(path):
    with wave.open(path, "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
        return data.reshape(-1, w.getnchannels()), w.getframerate()


def write_wav(path, samples, rate=RATE):
    with wave.open(path, "wb") as w:
        w.setnchannels(samples.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((np.clip(samples, -1, 32767 / 32768) * 32767).astype("<i2").tobytes())


def pink_noise(n, rng):
    """Noise with a 1/f power spectrum (shaped white noise)."""
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(len(spectrum))
    spectrum[1:] /= np.sqrt(f[1:])
    spectrum[0] = 0
    x = np.fft.irfft(spectrum, n)
    return x / np.sqrt(np.mean(x ** 2))


def make_variant(cut, dst, how, rng):
    if how is None:
        os.replace(cut, dst) if cut != dst else None
    elif how == "noise":
        x, rate = read_wav(cut)
        power = np.mean(x ** 2)
        noise = pink_noise(len(x), rng)[:, None] * np.sqrt(power / 100)  # 20 dB below the music
        write_wav(dst, x + noise, rate)
    elif isinstance(how, str) and how.startswith("sox:"):
        run(["sox", cut, dst] + how[4:].split())
    else:
        run(["ffmpeg", "-v", "error", "-y", "-i", cut] + how + [dst])


def clips(out, recs, seed):
    """(clip path, recording, start, variant, length) for every clip."""
    folder = os.path.join(out, "clips")
    os.makedirs(folder, exist_ok=True)
    made = []
    for rec in recs:
        total = duration(rec)
        stem = os.path.splitext(os.path.basename(rec))[0]
        # The same starts and noise for a recording on every run, whatever the others.
        rng = np.random.default_rng([seed, int(hashlib.sha1(stem.encode()).hexdigest()[:8], 16)])
        # The starts drawn before any noise, so that they do not depend on
        # which clips a rerun finds made already.
        starts = [round(float(rng.uniform(0, max(0.0, total - length - 1))), 2) for length in LENGTHS]
        for length, start in zip(LENGTHS, starts):
            cut = os.path.join(folder, "%s-%d.cut.wav" % (stem, length))
            for k, (name, ext, how) in enumerate(VARIANTS):
                dst = os.path.join(folder, "%s-%d-v%02d.%s" % (stem, length, k, ext))
                if not os.path.exists(dst):
                    if not os.path.exists(cut):
                        run(["ffmpeg", "-v", "error", "-y", "-ss", str(start), "-t", str(length), "-i", rec,
                             "-c:a", "pcm_s16le", cut])
                    if how is None:
                        run(["cp", cut, dst])
                    else:
                        make_variant(cut, dst, how, rng)
                made.append((dst, rec, start, name, length))
            if os.path.exists(cut):
                os.remove(cut)
    return made


def match_all(brenn, db, made, jobs):
    """brenn match's answer per clip, and the seconds per query."""
    answers = {}
    batch = 40
    started = time.time()
    parts = [made[k:k + batch] for k in range(0, len(made), batch)]

    def one(part):
        return part, run([brenn, "match", "--db", db, "--format", "json", "-n", "5"] + [c[0] for c in part])

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for part, text in pool.map(one, parts):
            for c, a in zip(part, json.loads(text)):
                answers[c[0]] = a
    return answers, (time.time() - started) * jobs / max(1, len(made))


def raw_print(path):
    # fpcalc exits 3 with a complaint about the end of the file after a
    # complete fingerprint of some WAV files: its output is read all the same.
    text = subprocess.run(["fpcalc", "-raw", "-length", str(MAX_S + 20), path], capture_output=True,
                          text=True).stdout
    for line in text.splitlines():
        if line.startswith("FINGERPRINT="):
            return np.array([int(v) for v in line[12:].split(",") if v], dtype=np.int64).astype(np.uint32)
    return np.zeros(0, dtype=np.uint32)


POPCOUNT = np.array([bin(i).count("1") for i in range(256)], dtype=np.uint8)


def align(track, clip):
    """The best 1 - bit-error rate of the clip over every offset in the track
    where at least half the clip overlaps it, and that offset (in values)."""
    n, m = len(track), len(clip)
    if n == 0 or m == 0:
        return 0.0, 0
    pad = m - max(1, m // 2)
    # The track padded on both sides; the padding's bits count as neither.
    padded = np.zeros(n + 2 * pad, dtype=np.uint32)
    padded[pad:pad + n] = track
    valid = np.zeros(n + 2 * pad, dtype=np.uint8)
    valid[pad:pad + n] = 1
    windows = np.lib.stride_tricks.sliding_window_view(padded, m)  # offsets x m
    inside = np.lib.stride_tricks.sliding_window_view(valid, m)
    bits = POPCOUNT[(windows ^ clip).view(np.uint8)].reshape(len(windows), m, 4).sum(axis=2)
    errors = (bits * inside).sum(axis=1)
    score = 1 - errors / (32.0 * np.maximum(inside.sum(axis=1), 1))
    k = int(np.argmax(score))
    return float(score[k]), k - pad


def peer(made, recs, library_set):
    """The peer's best recording, score and offset per clip."""
    prints = {r: raw_print(r) for r in recs if r in library_set}
    found = {}
    started = time.time()
    for c in made:
        q = raw_print(c[0])
        scored = [(align(t, q), r) for r, t in prints.items()]
        (score, at), rec = max(scored, key=lambda s: s[0][0])
        found[c[0]] = (rec, score, at * PEER_ITEM_S)
    return found, (time.time() - started) / max(1, len(made))


def table(made, held, ours, theirs, our_s, peer_s):
    rows = collections.OrderedDict()
    for c in made:
        rows.setdefault((c[3], c[4]), []).append(c)
    head = "| variant | length | clips | rank 1 | offset within 1 s | accepted | false accepts (held out) |"
    if theirs:
        head += " peer rank 1 | peer offset | peer accepted | peer false accepts |"
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    totals = collections.Counter()
    for (variant, length), cs in rows.items():
        inside = [c for c in cs if c[1] not in held]
        outside = [c for c in cs if c[1] in held]
        def rate(xs, f):
            return "%.0f%%" % (100.0 * sum(1 for x in xs if f(x)) / len(xs)) if xs else "-"
        best = lambda c: ours[c[0]]["matches"][0] if ours[c[0]]["matches"] else {"path": "", "verdict": "no match", "offset_s": 1e9}
        right = lambda c: os.path.realpath(best(c)["path"]) == os.path.realpath(c[1])
        line = "| %s | %d s | %d | %s | %s | %s | %s |" % (
            variant, length, len(inside), rate(inside, right),
            rate(inside, lambda c: right(c) and abs(best(c)["offset_s"] - c[2]) <= 1.0),
            rate(inside, lambda c: right(c) and best(c)["verdict"] == "match"),
            rate(outside, lambda c: best(c)["verdict"] == "match"))
        if theirs:
            pr = lambda c: theirs[c[0]][0] == c[1]
            line += " %s | %s | %s | %s |" % (
                rate(inside, pr), rate(inside, lambda c: pr(c) and abs(theirs[c[0]][2] - c[2]) <= 1.0),
                rate(inside, lambda c: pr(c) and theirs[c[0]][1] >= PEER_ACCEPT),
                rate(outside, lambda c: theirs[c[0]][1] >= PEER_ACCEPT))
        print(line)
        for c in inside:
            totals["in", length] += 1
            totals["rank1", length] += right(c)
            totals["offset", length] += right(c) and abs(best(c)["offset_s"] - c[2]) <= 1.0
            totals["accepted", length] += right(c) and best(c)["verdict"] == "match"
        for c in outside:
            totals["out", length] += 1
            totals["false", length] += best(c)["verdict"] == "match"
    for length in LENGTHS:
        n, h = max(1, totals["in", length]), max(1, totals["out", length])
        print("all variants, %d s: rank 1 %.1f%%, offset within 1 s %.1f%%, accepted %.1f%%, false accepts %.1f%% "
              "(%d of %d held-out clips)" % (length, 100.0 * totals["rank1", length] / n,
                                              100.0 * totals["offset", length] / n,
                                              100.0 * totals["accepted", length] / n,
                                              100.0 * totals["false", length] / h, totals["false", length],
                                              totals["out", length]))
    print("time per query: brenn match %.3f s (one process per %d clips, fingerprinting included)%s" % (
        our_s, 40, "; peer %.3f s (fpcalc and the alignment in Python)" % peer_s if theirs else ""))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("brenn")
    p.add_argument("out")
    p.add_argument("--recordings", type=int, default=60, help="recordings in the library (default 60)")
    p.add_argument("--held-out", type=int, default=None, help="recordings left out of it (default a sixth)")
    p.add_argument("--no-peer", action="store_true", help="leave out fpcalc")
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--seed", type=int, default=22)
    a = p.parse_args()
    held_count = a.held_out if a.held_out is not None else max(1, a.recordings // 6)
    os.makedirs(a.out, exist_ok=True)
    recs = recordings(a.out, a.recordings + held_count, a.seed)
    order = list(recs)
    random.Random(a.seed).shuffle(order)
    held = set(order[:held_count])
    library = [r for r in recs if r not in held]
    kinds = collections.Counter(os.path.basename(r).split("-")[0] for r in recs)
    print("recordings: %d in the library, %d held out (%s)" % (
        len(library), len(held), ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))
    db = os.path.join(a.out, "library.sqlite")
    for f in glob.glob(db + "*"):
        os.remove(f)
    run([a.brenn, "index", "-q", "--db", db, "-j", str(a.jobs)] + library)
    made = clips(a.out, recs, a.seed)
    ours, our_s = match_all(a.brenn, db, made, a.jobs)
    theirs, peer_s = ({}, 0.0) if a.no_peer else peer(made, recs, set(library))
    table(made, held, ours, theirs, our_s, peer_s)


if __name__ == "__main__":
    sys.exit(main())
