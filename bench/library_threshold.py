#!/usr/bin/python3
"""Measures the match threshold of brenn match and brenn duplicates.

Makes the recordings (the shipped clips and synthesised music), their
variants with the ffmpeg program (MP3 at 64 to 192 kbit/s, Ogg Vorbis, Opus,
gain from -12 to +6 dB, other sample rates, trimmed copies, excerpts of 5 to
30 s), indexes the recordings into a fresh library and matches every variant
against it. A variant against its own recording is a same-recording pair,
against any other recording a different-recording pair. Prints both
distributions and the false-match and miss rates per threshold.

usage: bench/library_threshold.py BRENN [--pieces N] [--keep DIR] [--json FILE]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 44100


def synth_piece(seed, seconds):
    """A few bars of synthesised music: drums, bass, chords and a tune."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    out = np.zeros((n, 2))
    tempo = rng.uniform(78, 165)
    beat = 60.0 / tempo
    root = 36 + int(rng.integers(12))
    minor = bool(rng.integers(2))
    scale = [0, 2, 3, 5, 7, 8, 10] if minor else [0, 2, 4, 5, 7, 9, 11]
    progression = rng.choice(7, size=4, replace=True)
    bright = rng.uniform(0.3, 1.0)

    def tone(freq, start, length, amp, harmonics, pan):
        a, b = int(start * RATE), min(n, int((start + length) * RATE))
        if a >= n or b <= a:
            return
        tt = t[a:b] - start
        env = np.minimum(1.0, tt / 0.01) * np.exp(-tt * rng.uniform(1.5, 4.0))
        wave_ = sum((bright ** (k - 1)) / k * np.sin(2 * np.pi * freq * k * tt) for k in range(1, harmonics + 1))
        out[a:b, 0] += amp * (1 - pan) * env * wave_
        out[a:b, 1] += amp * pan * env * wave_

    def midi(m):
        return 440.0 * 2 ** ((m - 69) / 12)

    bars = int(seconds / (4 * beat)) + 1
    for bar in range(bars):
        degree = int(progression[bar % 4])
        chord = [root + 12 + scale[(degree + i) % 7] + 12 * ((degree + i) // 7) for i in (0, 2, 4)]
        t0 = bar * 4 * beat
        for m in chord:
            tone(midi(m), t0, 4 * beat, 0.08, 6, rng.uniform(0.3, 0.7))
        for q in range(4):
            tone(midi(root - 12 + scale[degree]), t0 + q * beat, beat * 0.9, 0.25, 3, 0.5)
        for e in range(8):
            if rng.random() < 0.6:
                m = root + 24 + scale[int(rng.integers(7))]
                tone(midi(m), t0 + e * beat / 2, beat / 2, 0.1, 4, rng.uniform(0.2, 0.8))
    # Drums: kick on the beats, snare on two and four, hats on the eighths.
    beats = int(seconds / beat) + 1
    for k in range(beats):
        s = int(k * beat * RATE)
        length = min(n - s, int(0.25 * RATE))
        if length <= 0:
            continue
        tt = np.arange(length) / RATE
        kick = np.sin(2 * np.pi * (50 * tt + 60 * (1 - np.exp(-tt * 30)) / 30)) * np.exp(-tt * 12)
        out[s:s + length] += 0.5 * kick[:, None]
        if k % 2 == 1:
            snare = rng.normal(0, 1, length) * np.exp(-tt * 25)
            out[s:s + length] += 0.15 * snare[:, None]
        for half in (0, 1):
            h = s + int(half * beat / 2 * RATE)
            hl = min(n - h, int(0.05 * RATE))
            if hl > 0:
                hat = np.diff(rng.normal(0, 1, hl + 1)) * np.exp(-np.arange(hl) / RATE * 80)
                out[h:h + hl] += 0.05 * hat[:, None]
    out /= np.max(np.abs(out)) * 1.4
    return out


def write_wav(path, samples):
    data = (np.clip(samples, -1, 1) * 32767).astype('<i2')
    with wave.open(path, 'wb') as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data.tobytes())


def ffmpeg(src, dst, *args):
    subprocess.run(['ffmpeg', '-y', '-v', 'error', '-i', src, *args, dst], check=True)


def duration(path):
    out = subprocess.run(['ffprobe', '-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', path],
                         check=True, capture_output=True, text=True).stdout
    return float(out.strip())


def variants(src, name, outdir, rng):
    """(kind, path, excerpt start in seconds or None) for every variant of one recording."""
    made = []
    base = os.path.join(outdir, name)
    for kbps in (64, 128, 192):
        p = f'{base}.mp3-{kbps}.mp3'
        ffmpeg(src, p, '-c:a', 'libmp3lame', '-b:a', f'{kbps}k')
        made.append((f'mp3 {kbps} kbit/s', p, 0.0))
    p = f'{base}.vorbis.ogg'
    ffmpeg(src, p, '-c:a', 'libvorbis', '-q:a', '2')
    made.append(('ogg vorbis q2', p, 0.0))
    for kbps in (64, 128):
        p = f'{base}.opus-{kbps}.opus'
        ffmpeg(src, p, '-c:a', 'libopus', '-b:a', f'{kbps}k')
        made.append((f'opus {kbps} kbit/s', p, 0.0))
    for db in (-12, -6, 6):
        p = f'{base}.gain{db:+d}.wav'
        ffmpeg(src, p, '-af', f'volume={db}dB')
        made.append((f'gain {db:+d} dB', p, 0.0))
    for rate in (22050, 32000, 48000):
        p = f'{base}.rate{rate}.flac'
        ffmpeg(src, p, '-ar', str(rate))
        made.append((f'{rate} Hz', p, 0.0))
    length = duration(src)
    cut = 1.0 + rng.uniform(0, 2)
    p = f'{base}.trimstart.wav'
    ffmpeg(src, p, '-ss', f'{cut:.3f}')
    made.append(('start trimmed 1-3 s', p, cut))
    p = f'{base}.trimend.wav'
    ffmpeg(src, p, '-t', f'{length - 2.0:.3f}')
    made.append(('end trimmed 2 s', p, 0.0))
    for seconds in (5, 8, 10, 15, 20, 30):
        if seconds > length - 1.0:
            continue
        start = rng.uniform(0.5, length - seconds)
        p = f'{base}.excerpt{seconds}.wav'
        ffmpeg(src, p, '-ss', f'{start:.3f}', '-t', str(seconds))
        made.append((f'excerpt {seconds} s', p, start))
    return made


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('brenn')
    ap.add_argument('--samples', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'samples'))
    ap.add_argument('--pieces', type=int, default=8, help='synthesised pieces of 40 s')
    ap.add_argument('--keep', help='work in this folder and keep it')
    ap.add_argument('--json', help='write every score to this file')
    ap.add_argument('--index-args', default='', help='extra options for brenn index (e.g. "--rate 22050")')
    ap.add_argument('--threshold', type=float, default=0.61, help='the threshold brenn uses')
    args = ap.parse_args()
    work = args.keep or tempfile.mkdtemp(prefix='brenn-threshold-')
    os.makedirs(work, exist_ok=True)
    rec_dir = os.path.join(work, 'recordings')
    var_dir = os.path.join(work, 'variants')
    os.makedirs(rec_dir, exist_ok=True)
    os.makedirs(var_dir, exist_ok=True)
    rng = np.random.default_rng(13)
    recordings = []
    for f in sorted(os.listdir(args.samples)):
        if f.endswith('.ogg'):
            dst = os.path.join(rec_dir, f[:-4] + '.wav')
            ffmpeg(os.path.join(args.samples, f), dst)
            recordings.append(dst)
    for k in range(args.pieces):
        dst = os.path.join(rec_dir, f'synth-{k:02d}.wav')
        write_wav(dst, synth_piece(1000 + k, 40.0))
        recordings.append(dst)
    db = os.path.join(work, 'library.sqlite')
    for p in (db, db + '-wal', db + '-shm', db + '.candidates'):
        if os.path.exists(p):
            os.remove(p)
    subprocess.run([args.brenn, 'index', '-q', '--db', db, *args.index_args.split(), rec_dir], check=True)

    all_variants = []
    for rec in recordings:
        name = os.path.basename(rec)[:-4]
        for kind, path, start in variants(rec, name, var_dir, rng):
            all_variants.append((os.path.abspath(rec), kind, path, start))
    out = subprocess.run([args.brenn, 'match', '--db', db, '--format', 'json', '-n', '1000',
                          *[v[2] for v in all_variants]], check=True, capture_output=True, text=True).stdout
    answers = {a['clip']: a for a in json.loads(out)}
    same, different, offsets, rank1 = [], [], [], []
    for rec, kind, path, start in all_variants:
        a = answers[path]
        for rank, m in enumerate(a['matches']):
            if m['path'] == rec:
                same.append((kind, m['similarity'], path))
                if kind.startswith('excerpt') or kind.startswith('start'):
                    offsets.append((kind, m['offset_s'] - start, path))
                rank1.append((kind, rank == 0, path))
            else:
                different.append((kind, m['similarity'], path, m['path']))
    # Different recordings also pair among themselves (whole recordings).
    out = subprocess.run([args.brenn, 'match', '--db', db, '--format', 'json', '-n', '1000', *recordings],
                         check=True, capture_output=True, text=True).stdout
    for a in json.loads(out):
        for m in a['matches']:
            if m['path'] != os.path.abspath(a['clip']):
                different.append(('recording', m['similarity'], a['clip'], m['path']))

    s = np.array([x[1] for x in same])
    d = np.array([x[1] for x in different])
    print(f'{len(recordings)} recordings, {len(all_variants)} variants; '
          f'{len(s)} same-recording pairs, {len(d)} different-recording pairs\n')
    print('| variant | pairs | lowest | median | highest |')
    print('|---|---|---|---|---|')
    kinds = []
    for k, _, _ in same:
        if k not in kinds:
            kinds.append(k)
    for k in kinds:
        v = np.array([x[1] for x in same if x[0] == k])
        print(f'| {k} | {len(v)} | {v.min():.3f} | {np.median(v):.3f} | {v.max():.3f} |')
    print(f'| **different recordings** | {len(d)} | {d.min():.3f} | {np.median(d):.3f} | {d.max():.3f} |')
    print(f'\ndifferent recordings: 99th percentile {np.percentile(d, 99):.3f}, 99.9th {np.percentile(d, 99.9):.3f}')
    worst = sorted(different, key=lambda x: -x[1])[:3]
    for w in worst:
        print(f'  highest different: {w[1]:.3f} {os.path.basename(w[2])} vs {os.path.basename(w[3])}')
    low = sorted(same, key=lambda x: x[1])[:3]
    for w in low:
        print(f'  lowest same: {w[1]:.3f} {w[0]} {os.path.basename(w[2])}')
    print('\n| threshold | false matches | misses (all variants) | misses (10 s and longer) |')
    print('|---|---|---|---|')
    long_ = np.array([x[1] for x in same if not (x[0].startswith('excerpt 5') or x[0].startswith('excerpt 8'))])
    for th in np.arange(0.50, 0.80, 0.02):
        print(f'| {th:.2f} | {np.mean(d >= th) * 100:.2f}% ({int(np.sum(d >= th))}) | '
              f'{np.mean(s < th) * 100:.2f}% ({int(np.sum(s < th))}) | '
              f'{np.mean(long_ < th) * 100:.2f}% ({int(np.sum(long_ < th))}) |')
    th = args.threshold
    print(f'\nat the threshold {th:.2f}: false matches {np.mean(d >= th) * 100:.2f}% ({int(np.sum(d >= th))} of {len(d)}), '
          f'misses {np.mean(s < th) * 100:.2f}% ({int(np.sum(s < th))} of {len(s)}), '
          f'misses of 10 s and longer {np.mean(long_ < th) * 100:.2f}% ({int(np.sum(long_ < th))} of {len(long_)})')
    for x in sorted(same, key=lambda x: x[1]):
        if x[1] < th and not x[0].startswith(('excerpt 5 ', 'excerpt 8 ')):
            print(f'  missed: {x[0]} {os.path.basename(x[2])} {x[1]:.3f}')
    bad_offsets = [o for o in offsets if abs(o[1]) > 0.743 and not o[0].startswith(('excerpt 5 ', 'excerpt 8 '))]
    print(f'\noffsets of trims and excerpts: {len(offsets)} measured, error max {max(abs(o[1]) for o in offsets):.3f} s; '
          f'beyond one block at 10 s or more: {len(bad_offsets)}')
    for o in bad_offsets:
        print(f'  {o[0]} {os.path.basename(o[2])}: off by {o[1]:.3f} s')
    not_first = [r for r in rank1 if not r[1]]
    print(f'not at rank 1: {len(not_first)} ' + ', '.join(f'{r[0]} {os.path.basename(r[2])}' for r in not_first))
    if args.json:
        with open(args.json, 'w') as f:
            json.dump({'same': same, 'different': different, 'offsets': offsets}, f)


if __name__ == '__main__':
    sys.exit(main())
