import os
import threading

import numpy as np
import pytest

import brenn
from conftest import SAMPLES

ORCHESTRAL = os.path.join(SAMPLES, "orchestral-theme-20s.ogg")
PIANO = os.path.join(SAMPLES, "piano-greensleeves-12s.ogg")
DANCE = os.path.join(SAMPLES, "electronic-dance-12s.ogg")


def click_train(bpm, seconds, rate=11025):
    pcm = np.zeros(int(seconds * rate), dtype=np.int16)
    period = 60.0 / bpm * rate
    t = 0.0
    while t < len(pcm) - 100:
        pcm[int(t):int(t) + 100] = 20000
        t += period
    return pcm


def test_fingerprint_of_a_file_has_blocks_columns_times_and_its_document():
    fp = brenn.fingerprint(ORCHESTRAL)
    assert fp.blocks.dtype == np.float32 and fp.blocks.shape[1] == 79
    assert 20 <= len(fp.blocks) <= 30  # about one block per 0.743 s after the first 4.5 s
    assert len(fp.columns) == 79 and len(set(fp.columns)) == 79
    assert fp.times.shape == (len(fp.blocks),)
    assert np.all(np.diff(fp.times) > 0)
    assert fp.document.startswith('<FINGERPRINT ALG="Brenn"')
    assert fp.sample_rate == 44100 and fp.channels == 2
    assert fp.duration_s == pytest.approx(20.0, abs=0.05)
    # The document decodes back to the same blocks, bit for bit.
    again = brenn.decode(fp.document)
    assert again.blocks.tobytes() == fp.blocks.tobytes()


def test_to_pandas_gives_numeric_columns_one_row_per_block():
    pd = pytest.importorskip("pandas")
    fp = brenn.fingerprint(PIANO)
    frame = fp.to_pandas()
    assert list(frame.columns[-79:]) == list(fp.columns)
    assert len(frame) == len(fp.blocks)
    assert all(pd.api.types.is_numeric_dtype(frame[c]) for c in fp.columns)
    assert (frame["file"] == PIANO).all()


def test_pcm_int16_and_float_give_the_same_fingerprint_as_the_file_would():
    pcm = click_train(120, 20)
    a = brenn.fingerprint_pcm(pcm, 11025)
    b = brenn.fingerprint_pcm(pcm.astype(np.float32) / 32768.0, 11025)
    assert a.blocks.tobytes() == b.blocks.tobytes()
    stereo = np.stack([pcm, pcm], axis=1)
    c = brenn.fingerprint_pcm(stereo, 11025)
    assert c.channels == 2 and c.blocks.tobytes() == a.blocks.tobytes()
    # A rate the module does not take is converted.
    d = brenn.fingerprint_pcm(click_train(120, 20, rate=8000), 8000)
    assert len(d.blocks) > 0


def test_compare_and_describe():
    a = brenn.fingerprint(DANCE)
    assert brenn.compare(a, a).similarity == 1.0
    other = brenn.compare(a, PIANO)
    assert other.similarity < 0.7
    summary = brenn.describe(a)
    assert set(summary) >= {"file", "duration_s", "tempo_bpm", "steady_beat", "key_mode",
                            "key_accidentals", "keys"}
    assert summary["key_mode"] in ("major", "minor")
    assert 0 <= summary["key_accidentals"] <= 6 and len(summary["keys"]) == 2
    clicks = brenn.describe(brenn.fingerprint_pcm(click_train(120, 30), 11025))
    assert clicks["steady_beat"]
    assert min(abs(clicks["tempo_bpm"] - t) for t in (60, 120, 240)) < 0.04 * 120


@pytest.mark.parametrize("bad, words", [
    ("no-such-file.wav", "no-such-file.wav"),
    (__file__, "test_fingerprint.py"),  # not audio
])
def test_errors_are_exceptions_naming_the_file(bad, words):
    with pytest.raises(brenn.Error) as e:
        brenn.fingerprint(bad)
    assert words in str(e.value)


def test_decode_refuses_a_damaged_document():
    doc = brenn.fingerprint(PIANO).document
    with pytest.raises(brenn.Error):
        brenn.decode(doc.replace("DATA TYPE", "DATA TIPE"))
    with pytest.raises(brenn.Error):
        brenn.fingerprint_pcm(np.zeros(1000, dtype=np.int16), 11025)  # too short


def test_four_threads_give_the_same_fingerprints_as_one():
    files = [ORCHESTRAL, PIANO, DANCE, os.path.join(SAMPLES, "speech-synthetic-12s.ogg")] * 2
    alone = [brenn.fingerprint(f).blocks.tobytes() for f in files]
    together = [None] * len(files)

    def work(i):
        together[i] = brenn.fingerprint(files[i]).blocks.tobytes()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(files))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert together == alone
