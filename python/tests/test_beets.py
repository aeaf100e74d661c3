"""The beets plugin (python/beetsplug/brenn) on a temporary beets library:
files made with the ffmpeg program imported as they are, then analysed."""
import os
import shutil
import sqlite3
import subprocess

import pytest

from conftest import BUILD, REPO, SAMPLES

BEET = shutil.which("beet", path="/usr/bin")
FFMPEG = shutil.which("ffmpeg", path="/usr/bin")
pytestmark = pytest.mark.skipif(BEET is None or FFMPEG is None, reason="needs beets and ffmpeg (Debian)")


@pytest.fixture
def beets(tmp_path):
    """A HOME with a beets config naming the plugin, a music folder of one
    recording as FLAC and MP3 and another as Ogg Vorbis, all imported with -A."""
    home, music = tmp_path / "home", tmp_path / "music"
    home.mkdir()
    music.mkdir()
    made = {}
    for name, sample, codec in [("Thème, l'été.flac", "orchestral-theme-20s.ogg", ["-c:a", "flac"]),
                                ("Thème, l'été.mp3", "orchestral-theme-20s.ogg", ["-c:a", "libmp3lame", "-b:a", "192k"]),
                                ("Greensleeves.ogg", "piano-greensleeves-12s.ogg", ["-c:a", "libvorbis"])]:
        out = music / name
        subprocess.run([FFMPEG, "-v", "error", "-y", "-i", os.path.join(SAMPLES, sample), *codec,
                        "-metadata", f"title={out.stem}", "-metadata", "artist=Ångström", str(out)], check=True)
        made[name] = out
    config = home / ".config" / "beets"
    config.mkdir(parents=True)
    (config / "config.yaml").write_text(
        f"directory: {tmp_path / 'beets-music'}\n"
        f"library: {tmp_path / 'beets.db'}\n"
        f"pluginpath: {os.path.join(REPO, 'python', 'beetsplug')}\n"
        "plugins: brenn\n"
        "import:\n  write: no\n  copy: no\n"
        f"brenn:\n  library: {tmp_path / 'brenn.sqlite'}\n  jobs: 2\n")
    env = dict(os.environ, HOME=str(home), BEETSDIR=str(config),
               PYTHONPATH=os.path.join(REPO, "python"),
               BRENN_HOST_LIBRARY=os.path.join(BUILD, "libbrenn_host.so"))

    def beet(*args, check=True):
        done = subprocess.run([BEET, *args], env=env, capture_output=True, text=True, timeout=300)
        assert not check or done.returncode == 0, done.stderr
        return done

    beet("import", "-A", "-q", str(music))
    return beet, made, tmp_path


def fields(beet):
    out = beet("ls", "-f", "$path|$bpm|$initial_key|$brenn_library").stdout
    return {os.path.basename(line.split("|")[0]): line.split("|")[1:] for line in out.splitlines()}


def test_brenn_sets_bpm_and_keeps_what_an_item_has_unless_forced(beets):
    beet, made, tmp = beets
    assert set(fields(beet)) == set(made)
    beet("modify", "-y", "title:Greensleeves", "bpm=77")
    beet("brenn")
    got = fields(beet)
    for name, (bpm, key, library) in got.items():
        assert int(bpm) > 0 and library == str(tmp / "brenn.sqlite"), (name, got[name])
        assert key == "" or key[0] in "ABCDEFG" and len(key) <= 3, key
    assert got["Greensleeves.ogg"][0] == "77"  # not overwritten
    # A key the summary names alone comes in initial_key's usual form.
    con = sqlite3.connect(tmp / "brenn.sqlite")
    con.execute("UPDATE tracks SET keys='A minor', key='A minor' WHERE path LIKE '%.flac'")
    con.execute("UPDATE tracks SET keys='F♯ major', key='F♯ major' WHERE path LIKE '%.ogg'")
    con.commit()
    con.close()
    beet("brenn", "-f")
    got = fields(beet)
    assert got["Thème, l'été.flac"][1] == "Am"
    assert got["Greensleeves.ogg"][1] == "F#" and got["Greensleeves.ogg"][0] != "77"
    assert os.path.getsize(made["Greensleeves.ogg"]) > 0


def test_brenn_dup_lists_the_copies_of_one_recording_best_first(beets):
    beet, made, _ = beets
    out = beet("brenn-dup", "-p").stdout.splitlines()
    assert out[0].startswith("2 items, similarity "), out
    assert out[1] == "  keep   " + str(made["Thème, l'été.flac"])
    assert out[2] == "  other  " + str(made["Thème, l'été.mp3"])
    assert len(out) == 3
    assert beet("brenn-dup", "title:Greensleeves").stdout == ""


def test_auto_analyses_what_is_imported(beets):
    beet, made, tmp = beets
    config = tmp / "home" / ".config" / "beets" / "config.yaml"
    config.write_text(config.read_text() + "  auto: yes\n")
    new = tmp / "later"
    new.mkdir()
    subprocess.run([FFMPEG, "-v", "error", "-i", os.path.join(SAMPLES, "electronic-dance-12s.ogg"),
                    "-c:a", "flac", str(new / "Dance.flac")], check=True)
    beet("import", "-A", "-q", str(new))
    got = fields(beet)
    assert int(got["Dance.flac"][0]) > 0 and got["Dance.flac"][2] == str(tmp / "brenn.sqlite")
    assert got["Greensleeves.ogg"][0] == "0"  # imported before auto: untouched
