import errno
import json
import os
import re
import pickle
import subprocess
import sys
import threading
import wave

import numpy as np
import pytest

import brenn
from conftest import BRENN, REPO, SAMPLES

ORCHESTRAL = os.path.join(SAMPLES, "orchestral-theme-20s.ogg")
PIANO = os.path.join(SAMPLES, "piano-greensleeves-12s.ogg")
DANCE = os.path.join(SAMPLES, "electronic-dance-12s.ogg")
SPEECH = os.path.join(SAMPLES, "speech-synthetic-12s.ogg")


def timeless(document):
    """A document without its two timing lines, which differ from run to run."""
    return re.sub(r"<(COMP|TOTAL)_TIME UNITS=\"ms\">\d+</(COMP|TOTAL)_TIME>\n", "", document)


def brenn_cli(*args):
    return subprocess.run([BRENN, *args], check=True, capture_output=True, text=True).stdout


def tone_and_clicks(seconds, rate, channels=1, bpm=120):
    """A 440 Hz tone under a click train, int16, shape (frames, channels)."""
    n = int(seconds * rate)
    t = np.arange(n) / rate
    x = 0.3 * np.sin(2 * np.pi * 440 * t)
    period = int(round(60.0 / bpm * rate))
    for start in range(0, n - 100, period):
        x[start:start + 100] += 0.5
    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)
    return np.stack([pcm] + [(pcm // (c + 1)) for c in range(1, channels)], axis=1)


def write_wav(path, pcm, rate):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(pcm.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.ascontiguousarray(pcm).tobytes())


def test_fingerprint_of_a_file_is_the_program_s_document():
    fp = brenn.fingerprint(ORCHESTRAL)
    assert timeless(fp.document) == timeless(brenn_cli("fingerprint", "-q", ORCHESTRAL))
    assert fp.blocks.dtype == np.float32 and fp.blocks.shape == (24, 79)
    assert fp.columns == list(brenn.columns) and len(set(fp.columns)) == 79
    assert fp.times.shape == (24,) and np.all(np.diff(fp.times) > 0)
    assert (fp.sample_rate, fp.channels) == (44100, 2)
    assert fp.duration_s == pytest.approx(20.0, abs=0.001)
    assert fp.facts["path"] == os.path.abspath(ORCHESTRAL)
    assert fp.facts["size"] == os.path.getsize(ORCHESTRAL)
    # The document reads back to the same blocks, bit for bit; so does a pickle.
    assert brenn.decode(fp.document).blocks.tobytes() == fp.blocks.tobytes()
    copy = pickle.loads(pickle.dumps(fp))
    assert copy.blocks.tobytes() == fp.blocks.tobytes() and copy.facts == fp.facts


def test_blocks_and_times_are_those_brenn_decode_prints():
    pd = pytest.importorskip("pandas")
    fp = brenn.fingerprint(PIANO)
    frame = fp.to_pandas()
    csv = subprocess.run([BRENN, "decode", "-"], input=fp.document, check=True,
                         capture_output=True, text=True).stdout
    import io
    ref = pd.read_csv(io.StringIO(csv))
    assert list(frame.columns[-79:]) == fp.columns == list(ref.columns[-79:])
    assert len(frame) == len(ref) == len(fp.blocks)
    assert (frame["file"] == PIANO).all()
    assert np.allclose(frame["centre_s"], ref["centre_s"]) and np.allclose(frame["start_s"], ref["start_s"])
    # %.9g text reads back to the same single-precision values.
    assert np.array_equal(ref[fp.columns].to_numpy(np.float32), fp.blocks, equal_nan=True)


@pytest.mark.parametrize("rate, channels, as_float", [
    (11025, 1, False),
    (44100, 2, False),
    (8000, 1, False),    # converted to 11025 Hz
    (22050, 3, True),    # floats: scaled by 32768 as float files are
])
def test_pcm_gives_the_document_of_the_same_samples_in_a_wav_file(tmp_path, rate, channels, as_float):
    pcm = tone_and_clicks(8, rate, channels)
    write_wav(tmp_path / "a.wav", pcm, rate)
    from_file = brenn.fingerprint(tmp_path / "a.wav")
    samples = pcm.astype(np.float32) / 32768.0 if as_float else pcm
    from_buffer = brenn.fingerprint_pcm(samples[:, 0] if channels == 1 else samples, rate)
    assert timeless(from_buffer.document) == timeless(from_file.document)
    assert from_buffer.facts["rate"] == from_file.facts["rate"] == brenn_rate(rate)


def brenn_rate(rate):
    return min(r for r in (11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000) if r >= rate)


def test_float_pcm_is_rounded_and_clipped_like_float_files():
    pcm = tone_and_clicks(8, 16000)[:, 0]
    loud = pcm.astype(np.float32) / 32768.0 * 4.0  # beyond full scale
    loud[::97] = np.nan
    fp = brenn.fingerprint_pcm(loud, 16000)
    assert fp.facts["clipped_samples"] > 0
    assert len(fp.blocks) > 0


def test_compare_and_describe_are_the_program_s():
    a, b = brenn.fingerprint(DANCE), brenn.fingerprint(PIANO)
    assert brenn.compare(a, a).similarity == 1.0
    c = brenn.compare(a, b)
    # fingerprint() keeps the files' own rate (44100 Hz here); brenn compare
    # measures at 22050 Hz unless --rate says otherwise.
    ref = json.loads(brenn_cli("compare", "--rate", "44100", "--format", "json", DANCE, PIANO))
    assert c.similarity == pytest.approx(ref["similarity"], abs=1e-6)
    assert (c.offset_blocks, c.overlap_blocks) == (ref["offset_blocks"], ref["overlap_blocks"])
    assert c.offset_s == pytest.approx(ref["offset_s"], abs=1e-3)
    # Paths, documents and fingerprints are all taken.
    assert brenn.compare(DANCE, b.document) == c

    ours = [brenn.describe(f) for f in (DANCE, SPEECH)]
    theirs = json.loads(brenn_cli("describe", "--format", "json", DANCE, SPEECH))
    for d, r in zip(ours, theirs):
        assert isinstance(d, brenn.Summary) and d.file == r["file"]
        for key in ("source", "duration_s", "tempo_bpm", "tempo_confidence", "steady_beat", "key",
                    "camelot", "open_key", "key_confidence", "blocks"):
            assert getattr(d, key) == r[key] == d[key], key  # d[key]: as the dict of old
        assert d.keys == tuple(r["keys"]) and d.source == "audio"
        assert (d.key_mode or None, d.key_accidentals if d.key_mode else None) == \
            (r["key_mode"], r["key_accidentals"])
    # A document alone keeps the reading of its blocks.
    doc = brenn.describe(a.document)
    assert doc.source == "fingerprint" and doc.tempo_confidence is None and doc.beats_s == ()


@pytest.mark.parametrize("make, code, kinds, words", [
    (lambda d: os.path.join(d, "no-such-file.wav"), brenn._native.E_IO,
     (brenn.MissingFileError, FileNotFoundError, brenn.FileError), "no such file"),
    (lambda d: d, brenn._native.E_IO, (brenn.FileError, OSError), "is a directory"),
    (lambda d: __file__, brenn._native.E_AUDIO, (brenn.AudioError,), "not an audio file this program can read"),
])
def test_file_errors_are_exceptions_naming_the_file_and_the_reason(tmp_path, make, code, kinds,
                                                                    words):
    path = make(str(tmp_path))
    with pytest.raises(brenn.Error) as e:
        brenn.fingerprint(path)
    assert str(e.value).startswith(path + ": ") and words in e.value.reason
    assert e.value.code == code and e.value.path == path
    assert isinstance(e.value, kinds)
    if isinstance(e.value, OSError):  # what code that catches OSError reads
        assert e.value.filename == path and e.value.strerror == e.value.reason
        assert isinstance(e.value, FileNotFoundError) == (e.value.errno == errno.ENOENT)
    copy = pickle.loads(pickle.dumps(e.value))
    assert (type(copy), str(copy), copy.code, copy.path) == (type(e.value), str(e.value), code, path)


def test_every_status_has_its_class():
    n = brenn._native
    kinds = {n.E_ARGUMENT: (brenn.ArgumentError, ValueError), n.E_MODULE: (brenn.ModuleError,),
             n.E_IO: (brenn.FileError, OSError), n.E_AUDIO: (brenn.AudioError,),
             n.E_TOO_SHORT: (brenn.TooShortError, brenn.AudioError),
             n.E_DOCUMENT: (brenn.DocumentError, ValueError),
             n.E_DATABASE: (brenn.DatabaseError,),
             n.E_MEMORY: (brenn.OutOfMemoryError, MemoryError),
             n.E_INTERNAL: (brenn.InternalError,)}
    for code, expected in kinds.items():
        cls = brenn._errors.error_class(code, "x: went wrong")
        assert issubclass(cls, brenn.Error) and all(issubclass(cls, k) for k in expected), code
        assert not issubclass(cls, FileNotFoundError)
    assert brenn._errors.error_class(n.E_DATABASE, "x: no library here yet") is \
        brenn.MissingLibraryError
    assert issubclass(brenn.MissingLibraryError, FileNotFoundError)


def test_short_truncated_and_refused_inputs(tmp_path):
    with pytest.raises(brenn.TooShortError) as e:
        brenn.fingerprint_pcm(np.zeros(1000, dtype=np.int16), 11025)
    assert e.value.code == brenn._native.E_TOO_SHORT and "too short" in str(e.value)
    for rate in (999, 768001):
        with pytest.raises(brenn.ArgumentError) as e:
            brenn.fingerprint_pcm(np.zeros(20000, dtype=np.int16), rate)
        assert e.value.code == brenn._native.E_ARGUMENT and "not an audio rate" in str(e.value)
    with pytest.raises(brenn.Error) as e:
        brenn.fingerprint_pcm(np.zeros((80000, 2), dtype=np.int16), 8000, resample=False)
    assert "not accepted without resampling" in str(e.value)
    with pytest.raises(TypeError):
        brenn.fingerprint_pcm(np.zeros(80000, dtype=np.int32), 11025)
    pcm = tone_and_clicks(8, 11025)
    write_wav(tmp_path / "cut.wav", pcm, 11025)
    data = (tmp_path / "cut.wav").read_bytes()
    (tmp_path / "cut.wav").write_bytes(data[:len(data) // 2])
    with pytest.raises(brenn.Error) as e:
        brenn.fingerprint(tmp_path / "cut.wav")
    assert "truncated" in e.value.reason


@pytest.mark.parametrize("call", [
    lambda: brenn.fingerprint_pcm(np.zeros(80000, dtype=np.int16), 2**32 + 22050),
    lambda: brenn.fingerprint_pcm(np.zeros(80000, dtype=np.int16), -22050),
    lambda: brenn.fingerprint_pcm(np.zeros(80000, dtype=np.int16), 22050.5),
    lambda: brenn.fingerprint_pcm(np.zeros(80000, dtype=np.int16), 22050, chunk=-1),
    lambda: brenn.fingerprint_pcm(np.zeros(80000, dtype=np.int16), 22050, chunk=2**32 + 4096),
    lambda: brenn.fingerprint(PIANO, chunk=-1),
    lambda: brenn.fingerprint(PIANO, chunk=2**32 + 4096),
    lambda: brenn.fingerprint(PIANO, rate=2**32 + 22050),
    lambda: brenn.fingerprint(PIANO + "\0.wav"),
    lambda: brenn.load_module(brenn.load_module().path + "\0x"),
    lambda: brenn.collect([SAMPLES + "\0/x"]),
])
def test_numbers_beyond_the_c_types_and_paths_with_a_nul_are_refused(call):
    """ctypes would keep the low 32 bits of a number and C would read a path up
    to its NUL: 2**32 + 22050 Hz would be taken as 22050 Hz, the path PIANO\\0.wav
    as PIANO."""
    with pytest.raises(ValueError):
        call()


def test_decode_refuses_damaged_and_multiple_documents():
    doc = brenn.fingerprint(PIANO).document
    for bad, words in ((doc.replace("DATA TYPE", "DATA TIPE"), "document:"),
                       (doc[:len(doc) // 2], "document:"),
                       (doc + doc, "2 documents"),
                       ("", "document")):
        with pytest.raises(brenn.DocumentError) as e:
            brenn.decode(bad)
        assert e.value.code == brenn._native.E_DOCUMENT and words in str(e.value)
    assert brenn.decode(doc + "\n\n").document == doc


def test_a_missing_module_is_an_error_naming_it(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        brenn.load_module(str(tmp_path / "libbrenn.so"))
    assert e.value.code == brenn._native.E_IO and "libbrenn.so" in str(e.value)
    m = brenn.load_module()
    assert (m.algorithm, m.version) == ("Brenn", "3.1")


def test_four_threads_give_the_same_fingerprints_as_one():
    files = [ORCHESTRAL, PIANO, DANCE, SPEECH] * 2
    pcm = tone_and_clicks(10, 8000, 2)
    alone = [timeless(brenn.fingerprint(f).document) for f in files]
    alone.append(timeless(brenn.fingerprint_pcm(pcm, 8000).document))
    together = [None] * len(alone)
    errors = []
    next_job = iter(range(len(alone)))
    lock = threading.Lock()

    def work():
        try:
            while True:
                with lock:
                    i = next(next_job, None)
                if i is None:
                    return
                fp = brenn.fingerprint(files[i]) if i < len(files) else brenn.fingerprint_pcm(pcm, 8000)
                together[i] = timeless(fp.document)
        except Exception as e:  # shown by the assertion below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and together == alone


def test_bytes_named_mp3_fail_with_a_reason_and_the_decoders_say_nothing(tmp_path):
    # libsndfile hands such a file to libmpg123, which would write notes of
    # its own ("Note: Illegal Audio-MPEG-Header ...") on the process's
    # standard error.
    bad = tmp_path / "random.mp3"
    bad.write_bytes(bytes((i * 7919) % 251 for i in range(20000)))
    script = ("import sys, brenn\n"
              "try:\n"
              "    brenn.fingerprint(sys.argv[1])\n"
              "except brenn.AudioError as e:\n"
              "    print(e.reason)\n")
    done = subprocess.run([sys.executable, "-c", script, str(bad)], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, PYTHONPATH=os.path.join(REPO, "python")))
    assert done.stdout.startswith("not an audio file this program can read"), done
    assert done.stderr == "", done.stderr
