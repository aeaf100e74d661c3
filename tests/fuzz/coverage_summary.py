#!/usr/bin/python3
"""Sums the line coverage of `llvm-cov export -summary-only` (JSON on stdin)
by part of the source tree: coverage_summary.py ROOT TARGET."""
import json
import os
import sys

root, target = os.path.abspath(sys.argv[1]), sys.argv[2]
parts = {'module': ('plugin', 'engine', 'spectral', 'events', 'rhythm'), 'host library': ('host',)}
totals = {name: [0, 0] for name in parts}
for data in json.load(sys.stdin)['data']:
    for f in data['files']:
        relative = os.path.relpath(os.path.abspath(f['filename']), root)
        for name, folders in parts.items():
            if relative.split(os.sep)[0] in folders:
                totals[name][0] += f['summary']['lines']['covered']
                totals[name][1] += f['summary']['lines']['count']
for name, (covered, count) in totals.items():
    if count:
        print(f'{target}: {covered} of {count} {name} lines covered ({100 * covered / count:.1f}%)')
