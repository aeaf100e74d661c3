#!/usr/bin/python3
"""Builds the describe benchmark set into a build folder (never committed).

  /usr/bin/python3 bench/describe/build_set.py OUT_DIR

Five sources, each item a WAV file and a line of set.json:
  midi   MIDI files that Debian packages ship (the packages named below,
         fetched with apt-get download and unpacked with dpkg-deb, nothing
         installed), rendered with fluidsynth through three General MIDI
         soundfonts, as they are and transposed and re-timed. The tempo is
         the file's own tempo event (kept only when the file holds one tempo
         over the part rendered); the key is the file's key-signature event,
         kept only when a Krumhansl-Kessler profile of the notes (duration
         weighted, drums left out) names the same key, or names its relative
         minor while the event says major (many files leave the mode at its
         default).
  click  metronome clicks synthesised at 60-200 BPM, off the round tempi,
         some with hiss 60 dB below the clicks.
  loop   drum loops at 60-200 BPM: synthesised kit sounds, and General MIDI
         drum patterns rendered through the soundfonts. They have no key.
  tonal  pieces generated in a known key and tempo (chord progressions,
         bass and melody, drums on some) rendered through the soundfonts.
  nokey  silence, white and pink noise, and speech from espeak-ng.

Every item is in the tune half or the report half; all renders of one MIDI
file, and every item of one generated tempo, fall in the same half.
PACKAGE_EXCLUDE (an environment variable, names separated by spaces or
commas) leaves packages out of the MIDI source.
"""
import glob
import gzip
import hashlib
import json
import os
import random
import subprocess
import sys

import mido
import numpy as np

RATE = 44100
RENDER_SECONDS = 75  # at most this much of each MIDI file is rendered and checked
SOUNDFONTS = {
    "fluid": "/usr/share/sounds/sf2/FluidR3_GM.sf2",
    "timgm": "/usr/share/sounds/sf2/TimGM6mb.sf2",
    "msgen": "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3",
}
# Debian packages that ship MIDI files of music (apt-file search for .mid,
# .midi, .kar); one- or two-note test files among them are dropped below.
MIDI_PACKAGES = [
    "chuck-data", "crimson", "csound-doc", "csoundqt-examples", "faust-common",
    "kobodeluxe-data", "liquidwar-data", "nyquist", "octave-audio", "pangzero",
    "pd-cyclone", "pd-mrpeach", "pinball-table-hurd-data", "playmidi", "python3-pyo",
    "sfront", "solfege", "songwrite", "texlive-music", "timidity", "yoshimi-data",
]

NAMES = ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"]
# Krumhansl-Kessler probe-tone profiles.
KK_MAJOR = [6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88]
KK_MINOR = [6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def half_of(name):
    return "tune" if hashlib.sha1(name.encode()).digest()[0] % 2 == 0 else "report"


def fetch_midi(out):
    """The MIDI files of the packages, one per distinct content: {name: path}."""
    debs = os.path.join(out, "debs")
    tree = os.path.join(out, "unpacked")
    os.makedirs(debs, exist_ok=True)
    exclude = set(os.environ.get("PACKAGE_EXCLUDE", "").replace(",", " ").split())
    files = {}
    seen = set()
    for package in MIDI_PACKAGES:
        if package in exclude:
            continue
        target = os.path.join(tree, package)
        if not os.path.isdir(target):
            if not glob.glob(os.path.join(debs, package + "_*.deb")):
                try:
                    run(["apt-get", "download", package], cwd=debs)
                except subprocess.CalledProcessError as e:
                    print("skipping %s: %s" % (package, e.stderr.decode().strip()[:80]))
                    continue
            deb = sorted(glob.glob(os.path.join(debs, package + "_*.deb")))[-1]
            os.makedirs(target, exist_ok=True)
            run(["dpkg-deb", "-x", deb, target])
        for path in sorted(glob.glob(os.path.join(target, "**", "*"), recursive=True)):
            low = path.lower()
            if not os.path.isfile(path) or not any(low.endswith(e) for e in
                                                  (".mid", ".midi", ".kar", ".mid.gz")):
                continue
            data = open(path, "rb").read()
            if low.endswith(".gz"):
                data = gzip.decompress(data)
            digest = hashlib.sha1(data).hexdigest()
            if digest in seen:
                continue
            seen.add(digest)
            base = os.path.basename(path).split(".")[0]
            plain = os.path.join(out, "midi", "%s-%s.mid" % (package, base))
            os.makedirs(os.path.dirname(plain), exist_ok=True)
            with open(plain, "wb") as f:
                f.write(data)
            files["%s-%s" % (package, base)] = plain
    return files


def midi_facts(mid):
    """Tempi (microseconds per beat) in force over the rendered part, the key
    signatures, the duration-weighted pitch-class histogram of the notes (drum
    channel left out), and the count of notes."""
    tempi, keys = [], []
    hist = np.zeros(12)
    notes = 0
    start = {}
    t = 0.0
    first_note = None
    for msg in mid:  # seconds, in playing order, tempo changes applied
        t += msg.time
        if t > RENDER_SECONDS:
            break
        if msg.type == "set_tempo":
            tempi.append((t, msg.tempo))
        elif msg.type == "key_signature":
            keys.append(msg.key)
        elif msg.type == "note_on" and msg.velocity > 0 and msg.channel != 9:
            start[(msg.channel, msg.note)] = t
            notes += 1
            if first_note is None:
                first_note = t
        elif msg.type in ("note_off", "note_on") and msg.channel != 9:
            s = start.pop((msg.channel, msg.note), None)
            if s is not None:
                hist[msg.note % 12] += min(t - s, 2.0)
    # Tempo events before the first note other than the last one do not count.
    if first_note is not None:
        before = [x for x in tempi if x[0] <= first_note]
        tempi = before[-1:] + [x for x in tempi if x[0] > first_note]
    return [x[1] for x in tempi], keys, hist, notes


def profile_key(hist):
    """The Krumhansl-Kessler key of a pitch-class histogram: (tonic, 'major'|'minor')."""
    best, answer = -2.0, None
    for mode, prof in (("major", KK_MAJOR), ("minor", KK_MINOR)):
        for tonic in range(12):
            r = np.corrcoef(hist, np.roll(prof, tonic))[0, 1]
            if r > best:
                best, answer = r, (tonic, mode)
    return answer


def signature_key(text):
    """mido's key name ('Bb', 'F#m') as (tonic, mode)."""
    minor = text.endswith("m")
    name = text[:-1] if minor else text
    spell = {"Cb": 11, "Db": 1, "D#": 3, "Gb": 6, "G#": 8, "A#": 10, "C#": 1, "E#": 5, "B#": 0,
             "Fb": 4}
    tonic = spell[name] if name in spell else NAMES.index(name)
    return tonic, "minor" if minor else "major"


def checked_key(keys, hist):
    if not keys or len(set(keys)) != 1 or hist.sum() <= 0:
        return None
    tonic, mode = signature_key(keys[0])
    notes_tonic, notes_mode = profile_key(hist)
    if (notes_tonic, notes_mode) == (tonic, mode):
        return tonic, mode
    if mode == "major" and notes_mode == "minor" and notes_tonic == (tonic + 9) % 12:
        return notes_tonic, notes_mode
    return None


def transformed(mid, shift, scale):
    """A copy transposed by shift semitones (drums kept) and with every tempo
    multiplied by scale."""
    out = mido.MidiFile(type=mid.type, ticks_per_beat=mid.ticks_per_beat)
    for track in mid.tracks:
        t2 = mido.MidiTrack()
        for msg in track:
            if msg.type in ("note_on", "note_off") and msg.channel != 9:
                msg = msg.copy(note=min(127, max(0, msg.note + shift)))
            elif msg.type == "set_tempo":
                msg = msg.copy(tempo=int(round(msg.tempo / scale)))
            elif msg.type == "key_signature":
                continue  # the truth is carried in set.json
            t2.append(msg)
        out.tracks.append(t2)
    return out


def render(midi_path, soundfont, wav, seconds):
    raw = wav + ".full.wav"
    run(["fluidsynth", "-ni", "-q", "-g", "0.6", "-r", str(RATE), "-F", raw, soundfont, midi_path])
    run(["sox", raw, "-b", "16", wav, "trim", "0", str(seconds), "remix", "-"])
    os.remove(raw)


def midi_items(out, files):
    items = []
    wavdir = os.path.join(out, "audio", "midi")
    os.makedirs(wavdir, exist_ok=True)
    for name, path in sorted(files.items()):
        try:
            mid = mido.MidiFile(path, clip=True)
        except Exception as e:  # a damaged file: left out
            print("skipping %s: %s" % (name, e))
            continue
        tempi, keys, hist, notes = midi_facts(mid)
        if notes < 40 or mid.length < 8:
            continue
        key = checked_key(keys, hist)
        if not tempi:
            tempi = [500000]  # no tempo event: the standard's default, 120 BPM
        tempo = 60e6 / tempi[0] if len(set(tempi)) == 1 else None
        if key is None and tempo is None:
            continue
        rng = random.Random(name)
        variants = [("fluid", 0, 1.0), ("timgm", 0, 1.0), ("msgen", 0, 1.0),
                    (rng.choice(["fluid", "timgm", "msgen"]), rng.choice([-5, -3, -2, 2, 4, 5]),
                     rng.choice([0.8, 0.87, 1.13, 1.21])),
                    (rng.choice(["fluid", "timgm", "msgen"]), rng.choice([-4, -1, 1, 3, 6]),
                     rng.choice([0.76, 0.91, 1.08, 1.27]))]
        for sf, shift, scale in variants:
            tag = "%s-%s%+d-x%.2f" % (name, sf, shift, scale)
            wav = os.path.join(wavdir, tag + ".wav")
            src = path
            if shift or scale != 1.0:
                src = os.path.join(wavdir, tag + ".mid")
                transformed(mid, shift, scale).save(src)
            seconds = min(RENDER_SECONDS, mid.length / scale + 1.0)
            if not os.path.exists(wav):
                render(src, SOUNDFONTS[sf], wav, seconds)
            if os.path.getsize(wav) < 5 * RATE * 2:  # fluidsynth rendered (almost) nothing
                continue
            item = {"file": wav, "source": "midi", "detail": sf, "origin": name,
                    "half": half_of(name)}
            if tempo is not None:
                item["tempo"] = round(tempo * scale, 3)
            if key is not None:
                item["key"] = [(key[0] + shift) % 12, key[1]]
            items.append(item)
    return items


# ---- generated audio ------------------------------------------------------

def write_wav(path, x):
    import wave
    x = np.clip(np.asarray(x, dtype=np.float64), -1.0, 1.0)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((x * 32767.0).astype("<i2").tobytes())


def click_sound(rng, accent):
    n = int(0.03 * RATE)
    t = np.arange(n) / RATE
    f = 1500.0 if accent else 1000.0
    return np.sin(2 * np.pi * f * t) * np.exp(-t * 150.0) * (0.9 if accent else 0.6)


def kit(rng):
    """A synthesised kick, snare and closed hi-hat."""
    t = np.arange(int(0.3 * RATE)) / RATE
    f0, f1 = rng.uniform(40, 60), rng.uniform(120, 180)
    kick = np.sin(2 * np.pi * (f0 * t + (f1 - f0) * (1 - np.exp(-30 * t)) / 30)) * np.exp(-10 * t)
    ts = t[: int(0.2 * RATE)]
    noise = np.random.default_rng(rng.randrange(1 << 30)).standard_normal(len(ts))
    snare = (0.5 * noise * np.exp(-25 * ts) + 0.5 * np.sin(2 * np.pi * 190 * ts) * np.exp(-20 * ts))
    th = t[: int(0.05 * RATE)]
    hn = np.random.default_rng(rng.randrange(1 << 30)).standard_normal(len(th) + 1)
    hat = np.diff(hn) * np.exp(-90 * th) * 0.25
    return kick * 0.9, snare * 0.6, hat


def place(mix, sound, at):
    i = int(round(at * RATE))
    if i >= len(mix):
        return
    j = min(len(mix), i + len(sound))
    mix[i:j] += sound[: j - i]


# Patterns over one bar of 16 sixteenths: (instrument, positions).
PATTERNS = {
    "rock": {"kick": [0, 8], "snare": [4, 12], "hat": [0, 2, 4, 6, 8, 10, 12, 14]},
    "house": {"kick": [0, 4, 8, 12], "snare": [4, 12], "hat": [2, 6, 10, 14]},
    "funk": {"kick": [0, 3, 8, 10], "snare": [4, 12], "hat": list(range(16))},
    "backbeat": {"kick": [0, 8, 10], "snare": [4, 12], "hat": [0, 4, 8, 12]},
}


def synth_loop(bpm, pattern, rng, seconds=30.0):
    mix = np.zeros(int(seconds * RATE))
    kick, snare, hat = kit(rng)
    sounds = {"kick": kick, "snare": snare, "hat": hat}
    six = 15.0 / bpm
    bar = 16 * six
    start = rng.uniform(0.0, 0.5)
    b = 0
    while start + b * bar < seconds:
        for inst, positions in PATTERNS[pattern].items():
            for p in positions:
                gain = rng.uniform(0.85, 1.0) * (0.6 if inst == "hat" and p % 4 else 1.0)
                place(mix, sounds[inst] * gain, start + b * bar + p * six)
        b += 1
    return mix


def clicks(bpm, rng, hiss, seconds=30.0):
    mix = np.zeros(int(seconds * RATE))
    beat = 60.0 / bpm
    start = rng.uniform(0.0, 0.5)
    k = 0
    while start + k * beat < seconds:
        place(mix, click_sound(rng, k % 4 == 0), start + k * beat)
        k += 1
    if hiss:
        mix += np.random.default_rng(rng.randrange(1 << 30)).standard_normal(len(mix)) * 0.9e-3
    return mix


GM_DRUMS = {"kick": 36, "snare": 38, "hat": 42}


def gm_loop(path, bpm, pattern, seconds=30.0):
    mid = mido.MidiFile(ticks_per_beat=480)
    track = mido.MidiTrack()
    mid.tracks.append(track)
    track.append(mido.MetaMessage("set_tempo", tempo=int(round(60e6 / bpm))))
    events = []
    bars = int(seconds * bpm / 240.0) + 1
    for b in range(bars):
        for inst, positions in PATTERNS[pattern].items():
            for p in positions:
                tick = b * 1920 + p * 120
                vel = 100 if inst != "hat" else (80 if p % 4 == 0 else 60)
                events.append((tick, 1, GM_DRUMS[inst], vel))
                events.append((tick + 60, 0, GM_DRUMS[inst], 0))
    events.sort()
    now = 0
    for tick, on, note, vel in events:
        track.append(mido.Message("note_on" if on else "note_off", channel=9, note=note,
                                  velocity=vel, time=tick - now))
        now = tick
    mid.save(path)


def generated_items(out):
    items = []
    d = os.path.join(out, "audio", "gen")
    os.makedirs(d, exist_ok=True)
    rng = random.Random(1234)
    for i in range(48):
        # Off the round tempi: 60-200 BPM in even steps plus a fraction.
        bpm = round(60.0 + 140.0 * i / 47.0 + rng.uniform(-1.2, 1.2), 1)
        bpm = min(200.0, max(60.0, bpm))
        half = half_of("tempo-%d" % i)
        pattern = list(PATTERNS)[i % len(PATTERNS)]
        wav = os.path.join(d, "click-%05.1f%s.wav" % (bpm, "-hiss" if i % 3 == 0 else ""))
        if not os.path.exists(wav):
            write_wav(wav, clicks(bpm, random.Random(i), i % 3 == 0))
        items.append({"file": wav, "source": "click", "detail": "hiss" if i % 3 == 0 else "clean",
                      "tempo": bpm, "half": half, "unpitched": True})
        wav = os.path.join(d, "loop-%s-%05.1f.wav" % (pattern, bpm))
        if not os.path.exists(wav):
            write_wav(wav, synth_loop(bpm, pattern, random.Random(100 + i)))
        items.append({"file": wav, "source": "loop", "detail": "synth-" + pattern, "tempo": bpm,
                      "half": half, "unpitched": True})
        sf = ["fluid", "timgm", "msgen"][i % 3]
        gm_pattern = list(PATTERNS)[(i + 1) % len(PATTERNS)]
        wav = os.path.join(d, "gmloop-%s-%s-%05.1f.wav" % (sf, gm_pattern, bpm))
        if not os.path.exists(wav):
            midi = wav[:-4] + ".mid"
            gm_loop(midi, bpm, gm_pattern)
            render(midi, SOUNDFONTS[sf], wav, 30)
        items.append({"file": wav, "source": "loop", "detail": "gm-" + sf, "tempo": bpm,
                      "half": half, "unpitched": True})
    return items


# Chords by scale degree (0-based) in a major and a minor key; in minor the
# dominant is major (the raised seventh), as common practice writes it.
PROGRESSIONS = {
    "major": [[0, 5, 3, 4], [0, 3, 4, 0], [0, 4, 5, 3], [0, 1, 4, 0], [0, 3, 0, 4]],
    "minor": [[0, 5, 3, 4], [0, 3, 4, 0], [0, 5, 2, 4], [0, 3, 6, 4], [0, 3, 0, 4]],
}
SCALES = {"major": [0, 2, 4, 5, 7, 9, 11], "minor": [0, 2, 3, 5, 7, 8, 10]}
PROGRAMS = [0, 1, 4, 5, 19, 24, 25, 48, 52, 56, 73]


def triad(mode, degree):
    sc = SCALES[mode]
    notes = [sc[(degree + k) % 7] + 12 * ((degree + k) // 7) for k in (0, 2, 4)]
    if mode == "minor" and degree == 4:
        notes[1] = 11  # the raised seventh: a major dominant
    return notes


def tonal_midi(path, tonic, mode, bpm, rng):
    """A piece by construction in one key: a chord progression played as
    block chords or arpeggios, a bass line and a melody of scale notes with
    chord notes on the strong beats, drums on some pieces."""
    mid = mido.MidiFile(ticks_per_beat=480)
    events = []
    progression = rng.choice(PROGRESSIONS[mode])
    chord_prog, melody_prog, bass_prog = rng.sample(PROGRAMS, 3)
    arpeggio = rng.random() < 0.5
    drums = rng.random() < 0.5
    for ch, prog in ((0, chord_prog), (1, melody_prog), (2, 32 + rng.randrange(4))):
        events.append((0, 0, ("program", ch, prog)))
    bars = max(8, int(32 * bpm / 240.0))
    base = 48 + tonic if tonic < 6 else 36 + tonic
    for b in range(bars):
        degree = progression[b % len(progression)]
        chord = [base + n for n in triad(mode, degree)]
        t0 = b * 1920
        if arpeggio:
            for e in range(8):
                n = chord[[0, 1, 2, 1][e % 4]] + (12 if e % 4 == 2 else 0)
                events.append((t0 + e * 240, 1, ("note", 0, n, 70, 230)))
        else:
            for beat in range(4):
                for n in chord:
                    events.append((t0 + beat * 480, 1, ("note", 0, n, 64, 440)))
        for beat in (0, 2):
            events.append((t0 + beat * 480, 1, ("note", 2, base - 12 + triad(mode, degree)[0], 90, 900)))
        sc = SCALES[mode] if mode == "major" else SCALES[mode][:6] + [11]
        for beat in range(4):
            if beat % 2 == 0:
                n = chord[rng.randrange(3)] + 12
            else:
                n = base + 12 + sc[rng.randrange(7)]
            dur = rng.choice([480, 240])
            events.append((t0 + beat * 480, 1, ("note", 1, n, 85, dur - 20)))
            if dur == 240:
                events.append((t0 + beat * 480 + 240, 1,
                               ("note", 1, base + 12 + sc[rng.randrange(7)], 75, 220)))
        if drums:
            for inst, positions in PATTERNS["rock"].items():
                for p in positions:
                    events.append((t0 + p * 120, 1, ("note", 9, GM_DRUMS[inst], 70, 60)))
    track = mido.MidiTrack()
    mid.tracks.append(track)
    track.append(mido.MetaMessage("set_tempo", tempo=int(round(60e6 / bpm))))
    flat = []
    for tick, _, ev in events:
        if ev[0] == "program":
            flat.append((tick, 0, mido.Message("program_change", channel=ev[1], program=ev[2])))
        else:
            _, ch, n, vel, dur = ev
            flat.append((tick, 2, mido.Message("note_on", channel=ch, note=n, velocity=vel)))
            flat.append((tick + dur, 1, mido.Message("note_off", channel=ch, note=n, velocity=0)))
    flat.sort(key=lambda x: (x[0], x[1]))
    now = 0
    for tick, _, msg in flat:
        track.append(msg.copy(time=tick - now))
        now = tick
    mid.save(path)


def tonal_items(out):
    items = []
    d = os.path.join(out, "audio", "tonal")
    os.makedirs(d, exist_ok=True)
    for i in range(60):
        rng = random.Random(5000 + i)
        tonic, mode = i % 12, ["major", "minor"][(i // 12) % 2]
        bpm = round(rng.uniform(66.0, 176.0), 1)
        sf = ["fluid", "timgm", "msgen"][i % 3]
        wav = os.path.join(d, "tonal-%02d-%s-%s-%s.wav" % (i, NAMES[tonic], mode, sf))
        if not os.path.exists(wav):
            midi = wav[:-4] + ".mid"
            tonal_midi(midi, tonic, mode, bpm, rng)
            render(midi, SOUNDFONTS[sf], wav, 40)
        items.append({"file": wav, "source": "tonal", "detail": sf, "tempo": bpm,
                      "key": [tonic, mode], "half": half_of("tonal-%d" % i)})
    return items


def nokey_items(out):
    items = []
    d = os.path.join(out, "audio", "nokey")
    os.makedirs(d, exist_ok=True)
    for i in range(6):
        g = np.random.default_rng(i)
        n = int(20 * RATE)
        white = g.standard_normal(n) * (0.05 * (i + 1))
        spectrum = np.fft.rfft(g.standard_normal(n))
        spectrum[1:] /= np.sqrt(np.arange(1, len(spectrum)))
        pink = np.fft.irfft(spectrum, n)
        pink *= 0.2 / np.max(np.abs(pink))
        for kind, x in (("white", white), ("pink", pink), ("silence", np.zeros(n) if i < 3 else
                                                              g.standard_normal(n) * 1e-5)):
            wav = os.path.join(d, "%s-%d.wav" % (kind, i))
            if not os.path.exists(wav):
                write_wav(wav, x)
            items.append({"file": wav, "source": "nokey", "detail": kind,
                          "half": half_of(kind + str(i)), "unpitched": True})
    texts = [
        "The quick brown fox jumps over the lazy dog while the farmer watches from the gate.",
        "Please leave the parcel at the front door and ring the bell twice when you arrive.",
        "Tomorrow the weather will be cloudy in the morning with some sunshine later on.",
        "Numbers one to twenty: one two three four five six seven eight nine ten eleven twelve.",
        "In the beginning there was only the sound of the wind across the empty plain.",
        "Der Zug nach Berlin fährt heute ausnahmsweise von Gleis sieben ab.",
    ]
    voices = ["en", "en-us", "en+f3", "en+m3", "en-gb", "de"]
    for i, (text, voice) in enumerate(zip(texts, voices)):
        wav = os.path.join(d, "speech-%d.wav" % i)
        if not os.path.exists(wav):
            raw = wav + ".raw.wav"
            run(["espeak-ng", "-v", voice, "-s", str(140 + 10 * i), "-w", raw, text * 2])
            run(["sox", raw, "-r", str(RATE), "-b", "16", wav])
            os.remove(raw)
        items.append({"file": wav, "source": "nokey", "detail": "speech",
                      "half": half_of("speech" + str(i)), "unpitched": True})
    return items


def main():
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bench-describe")
    os.makedirs(out, exist_ok=True)
    items = (midi_items(out, fetch_midi(out)) + tonal_items(out) + generated_items(out) +
             nokey_items(out))
    with open(os.path.join(out, "set.json"), "w") as f:
        json.dump(items, f, indent=1)
    counts = {}
    for it in items:
        k = (it["source"], it["half"])
        counts[k] = counts.get(k, 0) + 1
    print("set: %d items in %s: %s" % (len(items), out,
                                        ", ".join("%s/%s %d" % (k[0], k[1], v)
                                                  for k, v in sorted(counts.items()))))


if __name__ == "__main__":
    main()
