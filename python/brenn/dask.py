"""Fingerprinting a collection on a Dask cluster into a brenn library.

    python3 -m brenn.dask index --scheduler tcp://HOST:8786 --db lib.sqlite music/

or, from Python, brenn.dask.index("tcp://HOST:8786", "lib.sqlite", ["music/"]).

The client collects the files as `brenn index` does and leaves out those the
library already holds with the same size and modification time, so an
interrupted run resumes where it stopped. Each worker process loads the
module once (brenn.load_module keeps it) and returns, for every file it is
given, the fingerprint document and the file's facts; the client writes each
result into the library as it arrives, one transaction a track, so only one
process ever writes the database and every track committed before an
interruption stays. The files must be readable under the same paths on the
workers as on the client (a shared file system). When a worker dies, the
scheduler runs its tasks again on the others; every file is still written
once, since the client takes one result per file.

Before any file is sent, every worker is asked to import brenn.dask: a
cluster whose workers cannot (brenn not installed there, another PYTHONPATH)
stops the run at once with the workers' own error, as does a run left with
no workers for worker_timeout seconds, rather than waiting for them forever.
"""
from __future__ import annotations

import argparse
import os
import sys
from dataclasses import dataclass
from typing import Any, Callable, Iterable, List, Optional, Sequence, Tuple, Union

from . import Error, Library, PathLike, Summary, TrackFacts, collect, describe, fingerprint, load_module
from ._results import _Keyed


@dataclass(frozen=True)
class ClusterReport(_Keyed):
    """What index did: tracks written, files skipped (unchanged), the
    (path, reason) of each failure of this run, and the (path, reason) of the
    files passed over because they failed before and are unchanged since."""

    written: int
    skipped: int
    failed: Tuple[Tuple[str, str], ...]
    failed_before: Tuple[Tuple[str, str], ...] = ()


def fingerprint_on_worker(path: str, module: Optional[str] = None, chunk: Optional[int] = None,
                          resample: bool = True, rate: Optional[int] = None
                          ) -> Union[Tuple[TrackFacts, str, Summary], Tuple[None, str, None]]:
    """Runs on a worker: (facts, document, summary) of one file at the
    library's rate, the summary its answer from the audio as brenn index
    stores it, or (None, message, None) when the file cannot be fingerprinted."""
    try:
        load_module(module)  # once per worker process; later calls reuse it
        fp = fingerprint(path, module=module, chunk=chunk, resample=resample, rate=rate)
        summary = describe(fp)
    except Error as e:
        return None, e.reason, None  # the client names the path
    return fp.facts, fp.document, summary


def check_workers(client: Any, timeout: float) -> None:
    """Raises Error when no worker joins within timeout seconds or when a
    worker cannot import brenn.dask (the tasks could not even be unpickled
    there), naming the worker and its error."""
    try:
        client.wait_for_workers(1, timeout=timeout)
    except Exception as e:  # distributed's TimeoutError, or the scheduler went away
        raise Error(f"no worker joined the scheduler within {timeout:g} s ({type(e).__name__})") from None
    # eval is named by reference to builtins, which every worker has: the
    # probe itself never fails to unpickle.
    answers = client.run(eval, "__import__('brenn.dask') and None", on_error="return")
    for worker, answer in sorted(answers.items()):
        if isinstance(answer, BaseException):
            raise Error(f"the workers cannot run brenn: {worker} cannot import brenn.dask "
                        f"({type(answer).__name__}: {answer}); install brenn there or give the "
                        f"workers a PYTHONPATH that holds it")


def pending(library: Library, files: Iterable[str], retry_failed: bool = False
            ) -> Tuple[List[str], List[Tuple[str, str]], List[Tuple[str, str]]]:
    """The files the library does not hold as they are now (new or changed),
    the (path, reason) of those that cannot be read, and the (path, reason)
    of those that failed before and are unchanged since (left out unless
    retry_failed)."""
    todo, failed, before = [], [], []
    for path in files:
        try:
            if library.file_state(path) == "unchanged":
                continue
            reason = None if retry_failed else library.failed_before(path)
            if reason is None:
                todo.append(path)
            else:
                before.append((path, reason))
        except Error as e:
            failed.append((path, e.reason))
    return todo, failed, before


def index(scheduler: Optional[str], db: Optional[PathLike], paths: Sequence[PathLike], *,
          module: Optional[str] = None, chunk: Optional[int] = None, resample: bool = True,
          progress: Optional[Callable[[int, int, str], Any]] = None,
          client: Any = None, worker_timeout: float = 60.0, retry_failed: bool = False) -> ClusterReport:
    """Fingerprints paths (files and directories) on the cluster at scheduler
    (an address, or give client) into the library db (None: the default
    library). Returns a ClusterReport: written (tracks stored), skipped
    (unchanged), failed (the (path, reason) of each failure).
    progress(done, total, path) is called after each track is stored. A file
    that fails is recorded in the library, as brenn index records it, and
    passed over by a rerun while it is unchanged (retry_failed: tried again).
    Raises Error when the workers cannot run the tasks (check_workers) or
    when none is left for worker_timeout seconds."""
    from distributed import Client

    files = collect(paths)
    own_client = client is None
    with Library(db, module=module) as library:
        todo, failed, before = pending(library, files, retry_failed)
        skipped = len(files) - len(todo) - len(failed) - len(before)
        written = 0
        if own_client:
            client = Client(scheduler)
        try:
            if todo:
                check_workers(client, worker_timeout)
            futures = client.map(fingerprint_on_worker, todo, module=module, chunk=chunk,
                                 resample=resample, rate=library.rate or None, pure=False)
            path_of = {f.key: p for f, p in zip(futures, todo)}
            for future in _finished(client, futures, worker_timeout):
                path = path_of[future.key]
                try:
                    facts, document, summary = future.result()
                except ImportError as e:  # a worker that cannot import brenn: no task can run
                    raise Error(f"the workers cannot run brenn ({type(e).__name__}: {e})") from None
                except Exception as e:  # the task itself failed (e.g. it killed workers)
                    failed.append((path, f"{type(e).__name__}: {e}"))
                    continue
                finally:
                    future.release()
                if facts is None:
                    failed.append((path, document))
                    library.record_failure(path, document)
                    continue
                library.add_document(facts, document, summary)
                written += 1
                if progress:
                    progress(written, len(todo), path)
        finally:
            if own_client:
                client.close()
        if written or library.candidate_note():
            library.rebuild_candidates()
    return ClusterReport(written=written, skipped=skipped, failed=tuple(failed), failed_before=tuple(before))


def _finished(client: Any, futures: List[Any], worker_timeout: float) -> Iterable[Any]:
    """The futures as they finish; raises Error when the cluster has had no
    worker for worker_timeout seconds while some are still to run."""
    import asyncio
    import time

    from distributed import wait

    left = set(futures)
    alone_since = None
    while left:
        try:
            done, left = wait(left, timeout=2, return_when="FIRST_COMPLETED")
        except (TimeoutError, asyncio.TimeoutError):  # none finished in the 2 s
            done = set()
        yield from done
        if done or client.scheduler_info().get("workers"):
            alone_since = None
            continue
        alone_since = alone_since or time.monotonic()
        if time.monotonic() - alone_since > worker_timeout:
            raise Error(f"no worker left on the scheduler for {worker_timeout:g} s, "
                        f"{len(left)} files not fingerprinted")


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m brenn.dask",
        description="Fingerprint audio files on a Dask cluster into a brenn library "
                    "(the one brenn index writes). A rerun fingerprints only new and "
                    "changed files.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("index", help="fingerprint files and directories into a library")
    p.add_argument("--scheduler", required=True, metavar="ADDRESS",
                   help="the scheduler's address, e.g. tcp://10.0.0.5:8786")
    p.add_argument("--db", default=None, metavar="PATH",
                   help="the library (default: $XDG_DATA_HOME/brenn/library.sqlite)")
    p.add_argument("--module", default=None, metavar="PATH",
                   help="the module's path on the workers (default: beside libbrenn_host.so)")
    p.add_argument("--chunk", type=int, default=None, metavar="BYTES",
                   help="bytes written to the module per call (default 4096)")
    p.add_argument("--no-resample", action="store_true",
                   help="refuse rates the module does not accept")
    p.add_argument("--retry-failed", action="store_true",
                   help="fingerprint again the files that failed before and are unchanged since")
    p.add_argument("-q", "--quiet", action="store_true", help="no per-file lines")
    p.add_argument("paths", nargs="+", metavar="FILE|DIR")
    args = parser.parse_args(argv)

    def show(done, total, path):
        if not args.quiet:
            print(f"brenn.dask: [{done}/{total}] {path}", file=sys.stderr)

    try:
        result = index(args.scheduler, args.db, args.paths, module=args.module, chunk=args.chunk,
                       resample=not args.no_resample, progress=show, retry_failed=args.retry_failed)
    except Error as e:
        print(f"brenn.dask: {e}", file=sys.stderr)
        return 1
    except OSError as e:  # the scheduler cannot be reached
        print(f"brenn.dask: {args.scheduler}: {e}", file=sys.stderr)
        return 1
    for path, reason in result.failed:
        print(f"brenn.dask: {path}: {reason}", file=sys.stderr)
    for path, reason in result.failed_before:
        print(f"brenn.dask: {path}: skipped: failed before ({reason})", file=sys.stderr)
    before = (f", {len(result.failed_before)} skipped: failed before (--retry-failed tries them again)"
              if result.failed_before else "")
    print(f"brenn.dask: {result.written} indexed, {result.skipped} unchanged, "
          f"{len(result.failed)} failed{before}", file=sys.stderr)
    # 0: all done, the files known to fail included; 1: a file failed in this run.
    return 1 if result.failed else 0


if __name__ == "__main__":
    sys.exit(main())
