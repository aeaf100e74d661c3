"""brenn.dask end to end: a real scheduler and two worker processes on 127.0.0.1."""
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

pytest.importorskip("distributed")

import brenn
import brenn.dask
from conftest import REPO
from library_rows import brenn_index, make_collection, rows


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def worker_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(REPO, "python") + os.pathsep + env.get("PYTHONPATH", "")
    env.setdefault("DASK_DISTRIBUTED__WORKER__DAEMON", "False")
    return env


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A scheduler and two single-thread workers (no nanny: killing one kills it)."""
    base = tmp_path_factory.mktemp("cluster")
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    env = worker_env()
    logs = []

    def start(*args, name):
        log = open(base / f"{name}.log", "w")
        logs.append(log)
        return subprocess.Popen(list(args), stdout=log, stderr=subprocess.STDOUT, env=env,
                                cwd=base, start_new_session=True)

    scheduler = start("dask-scheduler", "--host", "127.0.0.1", "--port", str(port),
                      "--no-dashboard", name="scheduler")
    workers = [start("dask-worker", address, "--host", "127.0.0.1", "--nthreads", "1",
                     "--no-nanny", "--no-dashboard", "--name", f"w{i}",
                     "--local-directory", str(base / f"w{i}"), "--death-timeout", "30",
                     name=f"w{i}")
               for i in range(2)]
    from distributed import Client
    try:
        client = Client(address, timeout=30)
        client.wait_for_workers(2, timeout=60)
        yield address, client, workers
        client.close()
    finally:
        for p in workers + [scheduler]:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in workers + [scheduler]:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for log in logs:
            log.close()


def test_the_command_builds_brenn_index_s_library_and_resumes(cluster, tmp_path):
    address, _, _ = cluster
    music = tmp_path / "music"
    n = make_collection(music, 2)
    db = tmp_path / "dask.sqlite"
    # A run that stopped half way: half the files are in the library already.
    first = sorted(brenn.collect([music]))[: n // 2]
    brenn_index(db, *first)
    command = [sys.executable, "-m", "brenn.dask", "index", "--scheduler", address, "--db", str(db),
               "-q", str(music)]
    done = subprocess.run(command, env=worker_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert f"{n - n // 2} indexed, {n // 2} unchanged, 0 failed" in done.stderr
    brenn_index(tmp_path / "cli.sqlite", music)
    ours = rows(db)
    assert len(ours) == n and ours == rows(tmp_path / "cli.sqlite")
    with brenn.Library(db) as lib:
        assert lib.candidate_note() == ""
    again = subprocess.run(command, env=worker_env(), capture_output=True, text=True, timeout=120)
    assert again.returncode == 0 and f"0 indexed, {n} unchanged" in again.stderr


def test_a_worker_killed_mid_run_leaves_every_file_indexed_once(cluster, tmp_path):
    address, client, workers = cluster
    music = tmp_path / "music"
    n = make_collection(music, 8)
    (music / "not-audio.wav").write_text("hello")
    db = tmp_path / "dask.sqlite"
    killed = []

    def progress(done, total, path):
        if done == 2 and not killed:
            victim = workers[0]
            victim.kill()
            victim.wait()
            killed.append(victim.pid)

    result = brenn.dask.index(None, db, [music], client=client, progress=progress)
    assert killed and len(client.scheduler_info()["workers"]) == 1
    assert result.written == n and result["skipped"] == 0  # keyed as the dict of old too
    assert [p for p, _ in result.failed] == [str(music / "not-audio.wav")]
    assert "not an audio file this program can read" in result.failed[0][1]
    brenn_index(tmp_path / "cli.sqlite", music, failures=True)
    assert rows(db) == rows(tmp_path / "cli.sqlite")


def test_workers_that_cannot_import_brenn_stop_the_run_with_the_cause(tmp_path):
    """A worker started without brenn on its path: the command names the cause
    and stops, rather than waiting for results that never come."""
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)  # brenn is only importable through the test's own path
    procs = []
    with open(tmp_path / "cluster.log", "w") as log:
        def start(*args):
            procs.append(subprocess.Popen(list(args), stdout=log, stderr=subprocess.STDOUT, env=env,
                                          cwd=tmp_path, start_new_session=True))

        start("dask-scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard")
        start("dask-worker", address, "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny",
              "--no-dashboard", "--local-directory", str(tmp_path / "w"), "--death-timeout", "30")
        try:
            music = tmp_path / "music"
            make_collection(music, 1)
            command = [sys.executable, "-m", "brenn.dask", "index", "--scheduler", address,
                       "--db", str(tmp_path / "dask.sqlite"), "-q", str(music)]
            done = subprocess.run(command, env=worker_env(), capture_output=True, text=True,
                                  timeout=120)
        finally:
            for p in procs:
                p.send_signal(signal.SIGTERM)
            for p in procs:
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
    assert done.returncode == 1, done.stderr
    assert "the workers cannot run brenn" in done.stderr, done.stderr
    assert "No module named 'brenn'" in done.stderr, done.stderr


def test_a_failed_file_is_named_once(cluster, tmp_path):
    address, _, _ = cluster
    music = tmp_path / "music"
    make_collection(music, 1)
    bad = music / "random.mp3"
    bad.write_bytes(bytes((i * 7919) % 251 for i in range(20000)))
    command = [sys.executable, "-m", "brenn.dask", "index", "--scheduler", address,
               "--db", str(tmp_path / "dask.sqlite"), "-q", str(music)]
    done = subprocess.run(command, env=worker_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    line = f"brenn.dask: {bad}: not an audio file this program can read"
    assert line in done.stderr.splitlines()[0], done.stderr
    assert done.stderr.count(str(bad)) == 1, done.stderr
    # A rerun passes over the file that failed and is unchanged, and succeeds;
    # --retry-failed tries it again (and fails again).
    again = subprocess.run(command, env=worker_env(), capture_output=True, text=True, timeout=120)
    assert again.returncode == 0, again.stderr
    assert f"brenn.dask: {bad}: skipped: failed before (not an audio file" in again.stderr, again.stderr
    assert "1 skipped: failed before" in again.stderr, again.stderr
    retry = subprocess.run(command + ["--retry-failed"], env=worker_env(), capture_output=True, text=True,
                           timeout=120)
    assert retry.returncode == 1, retry.stderr
    assert line in retry.stderr, retry.stderr
