"""Helpers for the library tests: a folder of audio files and the rows of a library."""
import os
import shutil
import sqlite3
import subprocess

from conftest import BRENN, SAMPLES

# Columns written at a moment rather than computed from the file.
TIMED = {"indexed_at"}


def make_collection(folder, copies):
    """copies copies of each bundled sample under folder/sub-N/, as files of their own."""
    samples = sorted(f for f in os.listdir(SAMPLES) if f.endswith(".ogg"))
    for n in range(copies):
        sub = os.path.join(folder, f"sub-{n}")
        os.makedirs(sub, exist_ok=True)
        for f in samples:
            shutil.copy(os.path.join(SAMPLES, f), os.path.join(sub, f))
    return len(samples) * copies


def rows(db):
    """The library's tracks as dicts keyed by path, without the columns of time."""
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        cur = con.execute("SELECT * FROM tracks ORDER BY path")
        names = [d[0] for d in cur.description]
        out = {}
        for row in cur:
            r = {k: v for k, v in zip(names, row) if k not in TIMED and k != "id"}
            out[r["path"]] = r
        return out
    finally:
        con.close()


def brenn_index(db, *paths, failures=False):
    """brenn index into db; exit status 1 (some files failed) is expected with failures."""
    done = subprocess.run([BRENN, "index", "-q", "--db", str(db), *map(str, paths)],
                          capture_output=True, text=True)
    assert done.returncode == (1 if failures else 0), done.stderr
