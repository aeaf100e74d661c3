#!/usr/bin/python3
"""Threads fingerprinting in parallel from Python: the speed-up over one thread.

    PYTHONPATH=python bench/python_threads.py [--copies N] [--threads 1,2,4,8]

Every call into libbrenn_host.so runs with the GIL released, so N threads of
one process fingerprint N files at once. Each configuration fingerprints the
bundled samples (copies times over), best of --repeat runs; the documents
are checked to be the same as with one thread.
"""
import argparse
import os
import re
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import brenn  # noqa: E402

SAMPLES = os.path.join(HERE, "..", "samples")


def timeless(document):
    return re.sub(r"<(COMP|TOTAL)_TIME UNITS=\"ms\">\d+</(COMP|TOTAL)_TIME>\n", "", document)


def run(files, threads):
    with ThreadPoolExecutor(max_workers=threads) as pool:
        start = time.perf_counter()
        docs = list(pool.map(lambda f: brenn.fingerprint(f).document, files))
        return time.perf_counter() - start, [timeless(d) for d in docs]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--copies", type=int, default=8, help="times each sample is fingerprinted")
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts to measure")
    parser.add_argument("--repeat", type=int, default=3, help="runs per thread count (best kept)")
    args = parser.parse_args()

    samples = sorted(os.path.join(SAMPLES, f) for f in os.listdir(SAMPLES) if f.endswith(".ogg"))
    files = samples * args.copies
    audio_s = sum(brenn.fingerprint(f).duration_s for f in samples) * args.copies
    print(f"{len(files)} files, {audio_s:.0f} s of audio; {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f}")
    base, reference = None, None
    for n in [int(t) for t in args.threads.split(",")]:
        best = None
        for _ in range(args.repeat):
            seconds, docs = run(files, n)
            if reference is None:
                reference = docs
            elif docs != reference:
                sys.exit(f"{n} threads gave other documents than one thread")
            best = seconds if best is None else min(best, seconds)
        base = base or best
        print(f"{n:3d} threads: {best:7.3f} s, {audio_s / best:7.0f}x real time, "
              f"speed-up {base / best:4.2f}")


if __name__ == "__main__":
    main()
