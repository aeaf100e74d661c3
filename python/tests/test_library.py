import json
import os
import shutil
import subprocess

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


def test_match_and_duplicates_answer_as_the_program_does(tmp_path):
    music = tmp_path / "music"
    make_collection(music, 1)
    shutil.copy(PIANO, music / "piano-again.ogg")
    db = tmp_path / "lib.sqlite"
    with brenn.Library(db) as lib:
        lib.add([music])
        best = lib.match(PIANO, limit=3)
        assert len(best) == 3 and best[0].match
        assert {best[0].path, best[1].path} == {str(music / "sub-0" / os.path.basename(PIANO)),
                                                str(music / "piano-again.ogg")}
        assert best[0].similarity == pytest.approx(1.0) and not best[2].match
        ref = json.loads(subprocess.run([BRENN, "match", "--db", str(db), "--format", "json", PIANO],
                                        check=True, capture_output=True, text=True).stdout)
        assert [m["path"] for m in ref[0]["matches"]][:2] == [m.path for m in best[:2]]
        groups = lib.duplicates()
        assert [g["paths"] for g in groups] == [sorted([str(music / "piano-again.ogg"),
                                                       str(music / "sub-0" / os.path.basename(PIANO))])]
        assert groups[0]["similarity"] == pytest.approx(1.0)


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
        with pytest.raises(brenn.Error) as e:
            lib.add_document(dict(fp.facts, duration_s=float("nan")), fp.document)
        assert e.value.code == brenn._native.E_ARGUMENT and "not a finite number" in str(e.value)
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
