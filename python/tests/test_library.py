import dataclasses
import json
import os
import shutil
import subprocess
import sys
import textwrap
import wave

import numpy as np

import pytest

import brenn
from conftest import BRENN, REPO, SAMPLES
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
        for i, f in enumerate(files):
            fp = brenn.fingerprint(f, rate=lib.rate)
            # The rate stored is the document's, whatever the facts say; a
            # plain dict of the facts does as well as the record.
            facts = dataclasses.replace(fp.facts, rate=44100) if i == 0 else \
                dataclasses.asdict(fp.facts)
            lib.add_document(facts, fp.document)
        # A document alone keeps the reading of its blocks; the fingerprint
        # itself carries the answer from the audio, as brenn index stores it.
        assert {r["summary_source"] for r in rows(tmp_path / "docs.sqlite").values()} == {"fingerprint"}
        for f in files:
            lib.add_fingerprint(brenn.fingerprint(f, rate=lib.rate))
        assert lib.candidate_note() != ""
        lib.rebuild_candidates()
        assert lib.candidate_note() == ""
        with pytest.raises(brenn.DocumentError) as e:
            lib.add_document(fp.facts, fp.document[:200])
        assert e.value.code == brenn._native.E_DOCUMENT
        # A document at another rate than the library's is refused: its blocks
        # would not compare with the others.
        own = brenn.fingerprint(files[0])
        with pytest.raises(brenn.ArgumentError) as e:
            lib.add_document(own.facts, own.document)
        assert "44100 Hz" in e.value.reason and "22050 Hz" in e.value.reason
        assert e.value.path == files[0] and isinstance(e.value, ValueError)
        with pytest.raises(brenn.Error) as e:
            lib.add_document(dataclasses.replace(fp.facts, duration_s=float("nan")), fp.document)
        assert e.value.code == brenn._native.E_ARGUMENT and "not a finite number" in str(e.value)
    brenn_index(tmp_path / "cli.sqlite", music)
    assert rows(tmp_path / "docs.sqlite") == rows(tmp_path / "cli.sqlite")


def test_a_file_that_is_not_a_library_is_refused_and_left_alone(tmp_path):
    bad = tmp_path / "not-a-library.sqlite"
    bad.write_bytes(b"hello" * 100)
    with pytest.raises(brenn.DatabaseError) as e:
        brenn.Library(bad)
    assert e.value.code == brenn._native.E_DATABASE and str(bad) in str(e.value)
    assert bad.read_bytes() == b"hello" * 100
    with pytest.raises(FileNotFoundError):
        brenn.Library(tmp_path / "missing.sqlite", readonly=True)
    assert not (tmp_path / "missing.sqlite").exists()


def test_a_closed_library_says_so(tmp_path):
    lib = brenn.Library(tmp_path / "lib.sqlite")
    assert not lib.closed and repr(lib) == f"<brenn.Library {str(tmp_path / 'lib.sqlite')!r} open>"
    lib.close()
    lib.close()
    assert lib.closed and repr(lib).endswith(" closed>")
    for call in (lambda: len(lib), lambda: lib.match(PIANO), lambda: lib.candidate_note()):
        with pytest.raises(ValueError, match="closed"):
            call()
    with brenn.Library(tmp_path / "lib.sqlite", readonly=True) as ro:
        assert repr(ro).endswith(" read-only>")


@pytest.mark.parametrize("call", [
    lambda lib: lib.match(PIANO, limit=-1),
    lambda lib: lib.match(PIANO, limit=2**32 + 3),
    lambda lib: lib.duplicates(threads=-1),
    lambda lib: lib.rebuild_candidates(threads=2**32),
    lambda lib: lib.add([PIANO], jobs=-2),
    lambda lib: lib.add([PIANO], chunk=2**32 + 4096),
    lambda lib: lib.add([PIANO + "\0.ogg"]),
    lambda lib: lib.file_state(PIANO + "\0.ogg"),
    lambda lib: lib.add_document(dict(FACTS, path=PIANO + "\0.ogg"), DOCUMENT),
    lambda lib: lib.add_document(dict(FACTS, format="OGG\0"), DOCUMENT),
    lambda lib: lib.add_document(dict(FACTS, size=2**63), DOCUMENT),
    lambda lib: lib.add_document(dict(FACTS, mtime_ns=-2**63 - 1), DOCUMENT),
    lambda lib: lib.add_document(dict(FACTS, channels=2**32 + 2), DOCUMENT),
])
def test_library_calls_refuse_numbers_beyond_the_c_types_and_paths_with_a_nul(tmp_path, call):
    with brenn.Library(tmp_path / "lib.sqlite") as lib:
        with pytest.raises(ValueError):
            call(lib)
        assert len(lib) == 0  # nothing was stored under a cut path


_PIANO_22050 = brenn.fingerprint(PIANO, rate=22050)
FACTS = dataclasses.asdict(_PIANO_22050.facts)
DOCUMENT = _PIANO_22050.document


def test_eight_threads_share_one_library(tmp_path):
    """The calls on one library take turns; before they did, eight threads
    matching at once crashed the interpreter, so the threads run in a child."""
    db = tmp_path / "lib.sqlite"
    with brenn.Library(db) as lib:
        lib.add([SAMPLES])
    script = textwrap.dedent(f"""
        import threading, brenn
        lib = brenn.Library({str(db)!r})
        clip = brenn.fingerprint({PIANO!r}, rate=lib.rate)
        alone = (lib.match(clip), len(lib), lib.candidate_note())
        differ = []
        def work():
            for _ in range(25):
                seen = (lib.match(clip), len(lib), lib.candidate_note())
                if seen != alone:
                    differ.append(seen)
        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(len(differ), alone[0][0].path)
    """)
    env = dict(os.environ, PYTHONPATH=os.path.join(REPO, "python"))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", os.path.abspath(PIANO)]


def test_tracks_list_what_brenn_tracks_lists_and_make_a_frame(tmp_path):
    music = tmp_path / "Ångström, Ké"
    n = make_collection(music, 2)
    brenn_index(tmp_path / "lib.sqlite", music)
    done = subprocess.run([BRENN, "tracks", "--db", str(tmp_path / "lib.sqlite"), "--format", "json"],
                          check=True, capture_output=True, text=True)
    program = json.loads(done.stdout)
    with brenn.Library(tmp_path / "lib.sqlite", readonly=True) as lib:
        tracks = lib.tracks()
        assert [t.path for t in tracks] == [r["path"] for r in program] and len(tracks) == n
        for t, r in zip(tracks, program):
            assert (t.codec, t.lossless, t.bit_rate, t.input_rate, t.channels, t.size) == \
                (r["codec"], r["lossless"], r["bit_rate"], r["rate"], r["channels"], r["size"])
            assert t.codec == "vorbis" and t.bit_rate > 0 and t["tempo_bpm"] == r["tempo_bpm"]
            assert t.keys == r["keys"] and t.key == r["key"] and t.indexed_at > 0
        assert len(lib.tracks(str(music / "sub-1") + "/")) == n // 2
        assert lib.tracks(tmp_path / "elsewhere") == []
        pd = pytest.importorskip("pandas")
        frame = lib.tracks_frame()
        assert list(frame["path"]) == [t.path for t in tracks]
        assert str(frame["indexed_at"].dtype).startswith("datetime64") and frame["bit_rate"].min() > 0
        assert pd.DataFrame(tracks).shape == frame.shape
