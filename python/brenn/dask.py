"""Fingerprinting a collection on a Dask cluster.

    python3 -m brenn.dask index --scheduler tcp://127.0.0.1:8786 --db lib.sqlite music/

or, from Python, brenn.dask.index("tcp://127.0.0.1:8786", "lib.sqlite", ["music/"]).

The client lists the files and leaves out those the library already holds
with the same size and modification time, so an interrupted run resumes
where it stopped. Each worker process loads the module once and returns the
document of each file it is given; the client writes every document into the
library as it arrives, one transaction a track, so the library is only ever
written by one process. Tasks of a worker that dies are run again elsewhere;
each file is still written once.
"""
import argparse
import os
import sys

from . import Library, _expand, _native, fingerprint, load_module


def _fingerprint_on_worker(path, rate, module):
    """Runs on a worker: the document of one file, with the file's size and time."""
    st = os.stat(path)
    load_module(module)  # once per worker process; later calls reuse it
    fp = fingerprint(path, rate=rate or None, module=module)
    return path, st.st_size, st.st_mtime_ns, fp.document


def pending(library, paths):
    """The files of paths that the library does not hold as they are now."""
    todo = []
    for p in _expand(paths):
        try:
            st = os.stat(p)
        except OSError:
            todo.append(p)  # fails on the worker with its own message
            continue
        if not library.is_current(p, st.st_size, st.st_mtime_ns):
            todo.append(p)
    return todo


def index(scheduler, db, paths, *, module=None, progress=None, client=None):
    """Fingerprints paths on the cluster at scheduler and writes them into the
    library db. Returns (written, failed): the number of files written, and a
    list of (path, message) for the files that failed."""
    from distributed import Client, as_completed

    own_client = client is None
    if own_client:
        client = Client(scheduler)
    written, failed = 0, []
    try:
        with Library(db, module=module) as library:
            todo = pending(library, paths)
            rate = _native.canonical_rate()
            futures = client.map(_fingerprint_on_worker, todo, rate=rate, module=module,
                                 pure=False, retries=2)
            by_key = {f.key: p for f, p in zip(futures, todo)}
            for future in as_completed(futures):
                path = by_key[future.key]
                try:
                    path, size, mtime_ns, document = future.result()
                except Exception as e:  # the worker's failure for this file
                    failed.append((path, str(e)))
                    continue
                library.add_fingerprint(path, document, size=size, mtime_ns=mtime_ns)
                written += 1
                if progress:
                    progress(written, len(todo), path)
                future.release()
    finally:
        if own_client:
            client.close()
    return written, failed


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m brenn.dask",
        description="Fingerprint files on a Dask cluster into a brenn library.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("index", help="fingerprint files and directories into a library")
    p.add_argument("--scheduler", required=True, help="the scheduler's address (tcp://HOST:PORT)")
    p.add_argument("--db", default=None, help="the library (default: "
                   "$XDG_DATA_HOME/brenn/library.sqlite)")
    p.add_argument("--module", default=None, help="the module's path on the workers")
    p.add_argument("-q", "--quiet", action="store_true", help="no per-file lines")
    p.add_argument("paths", nargs="+", metavar="FILE|DIR")
    args = parser.parse_args(argv)

    def show(done, total, path):
        if not args.quiet:
            print(f"[{done}/{total}] {path}", file=sys.stderr)

    written, failed = index(args.scheduler, args.db, args.paths, module=args.module,
                            progress=show)
    for path, message in failed:
        print(f"brenn: {message}", file=sys.stderr)
    print(f"{written} indexed, {len(failed)} failed", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
