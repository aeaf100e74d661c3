import json
import os
import shutil
import subprocess
import wave

import numpy as np

import pytest

import brenn
from conftest import BRENN, SAMPLES
from library_rows import brenn_index, make_collection, rows

PIANO = os.path.join(SAMPLES, "piano-greensleeves-12s.ogg")


def test_add_builds_the_library_brenn_index_builds_and_a_rerun_skips(tmp_path):
    music = tmp_path / "music"
    n = make_collection(music, 2)
    (music / "notes.txt").write_text("not audio")
    (music / "sub-0" / "broken.wav").write_bytes(b"RIFF....WAVEfmt ")
    with brenn.Library(tmp_path / "py.sqlite") as lib:
        report = lib.add([music], jobs=3)
        assert (report["added"], report["skipped"]) == (n, 0)
        assert [p for p, _ in report["failed"]] == [str(music / "sub-0" / "broken.wav")]
        assert len(lib) == n and lib.candidate_note() == ""
        again = lib.add([music])
        assert (again["added"], again["refreshed"], again["skipped"]) == (0, 0, n)
        assert lib.file_state(music / "sub-1" / "electronic-dance-12s.ogg") == "unchanged"
    brenn_index(tmp_path / "cli.sqlite", music, failures=True)
    ours, theirs = rows(tmp_path / "py.sqlite"), rows(tmp_path / "cli.sqlite")
    assert len(ours) == n and ours == theirs


def write_loop(path, rate=22050):
    """A second of noise and tone repeated every 16384 samples (one block hop at
    22050 Hz): every offset of a whole number of blocks scores alike."""
    rng = np.random.default_rng(1)
    t = np.arange(16384) / rate
    pattern = 0.2 * rng.standard_normal(16384) * np.exp(-8 * t) + 0.2 * np.sin(2 * np.pi * 440 * t)
    pcm = np.clip(np.round(np.tile(pattern, 40) * 32767), -32768, 32767).astype(np.int16)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def program_match(db, clip):
    done = subprocess.run([BRENN, "match", "--db", str(db), "--format", "json", str(clip)],
                          check=True, capture_output=True, text=True)
    return json.loads(done.stdout)[0]


def test_match_and_duplicates_answer_as_the_program_does(tmp_path):
    music = tmp_path / "music"
    make_collection(music, 1)
    shutil.copy(PIANO, music / "piano-again.ogg")
    write_loop(music / "loop.wav")
    db = tmp_path / "lib.sqlite"
    with brenn.Library(db) as lib:
        lib.add([music])
        best = lib.match(PIANO, limit=3)
        assert len(best) == 3 and best[0].match
        assert {best[0].path, best[1].path} == {str(music / "sub-0" / os.path.basename(PIANO)),
                                                str(music / "piano-again.ogg")}
        assert best[0].similarity == pytest.approx(1.0) and not best[2].match
        path, similarity, offset_s, match = best[0]  # unpacks as the tuple of older versions
        assert (path, similarity, offset_s, match) == (best[0].path, 1.0, 0.0, True)
        # Every field is the program's, the runner-up and the ambiguity included:
        # copies of one recording are no ambiguity, a looped sound is.
        for clip, ambiguous in ((PIANO, False), (music / "loop.wav", True)):
            ours, theirs = lib.match(clip), program_match(db, clip)
            assert (theirs["ambiguous"] is not None) == ambiguous
            assert [m.ambiguous for m in ours] == [ambiguous] + [False] * (len(ours) - 1)
            assert len(ours) == len(theirs["matches"]) == 5
            for m, r in zip(ours, theirs["matches"]):
                assert (m.path, m.offset_blocks, m.overlap_blocks, m.match) == \
                    (r["path"], r["offset_blocks"], r["overlap_blocks"], r["match"])
                assert m.similarity == pytest.approx(r["similarity"], abs=1e-6)
                assert m.offset_s == pytest.approx(r["offset_s"], abs=1e-6)
                assert m.runner_up is not None and r["runner_up"] is not None
                assert m.runner_up.similarity == pytest.approx(r["runner_up"]["similarity"], abs=1e-6)
                assert m.runner_up.offset_s == pytest.approx(r["runner_up"]["offset_s"], abs=1e-6)
        groups = lib.duplicates()
        assert groups == [brenn.Duplicate(paths=tuple(sorted([
            str(music / "piano-again.ogg"), str(music / "sub-0" / os.path.basename(PIANO))])),
            similarity=pytest.approx(1.0))]
        assert groups[0]["paths"] == groups[0].paths  # keyed as the dict of older versions


def test_documents_made_elsewhere_are_stored_like_indexed_files(tmp_path):
    music = tmp_path / "music"
    make_collection(music, 1)
    files = brenn.collect([music])
    with brenn.Library(tmp_path / "docs.sqlite") as lib:
        assert lib.rate == 22050  # a new library's one rate
        for f in files:
            fp = brenn.fingerprint(f, rate=lib.rate)
            lib.add_document(fp.facts, fp.document)
        assert lib.candidate_note() != ""
        lib.rebuild_candidates()
        assert lib.candidate_note() == ""
        with pytest.raises(brenn.Error) as e:
            lib.add_document(fp.facts, fp.document[:200])
        assert e.value.code == brenn._native.E_DOCUMENT
    brenn_index(tmp_path / "cli.sqlite", music)
    assert rows(tmp_path / "docs.sqlite") == rows(tmp_path / "cli.sqlite")


def test_a_file_that_is_not_a_library_is_refused_and_left_alone(tmp_path):
    bad = tmp_path / "not-a-library.sqlite"
    bad.write_bytes(b"hello" * 100)
    with pytest.raises(brenn.Error) as e:
        brenn.Library(bad)
    assert e.value.code == brenn._native.E_DATABASE and str(bad) in str(e.value)
    assert bad.read_bytes() == b"hello" * 100
    with pytest.raises(brenn.Error):
        brenn.Library(tmp_path / "missing.sqlite", readonly=True)
