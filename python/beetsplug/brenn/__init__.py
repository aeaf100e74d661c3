"""A beets plugin: tempo and key from brenn's fingerprints, and the files of a
beets library that hold the same recording.

    beet brenn [QUERY]      fingerprints the items into brenn's library and sets
                            bpm and initial_key from brenn's summary
    beet brenn-dup [QUERY]  the groups of items that hold the same recording,
                            the copy to keep first

In beets' config.yaml (pluginpath names the folder that holds this one, the
brenn Python package must be importable):

    plugins: brenn
    pluginpath: /path/to/brenn/python/beetsplug
    brenn:
        auto: no          # analyse on import, as keyfinder and autobpm do
        overwrite: no     # replace a bpm or initial_key an item has already
        library: ''       # brenn's library file ('': brenn's default, as brenn index uses)
        jobs: 0           # files fingerprinted at once (0: the number of cores)

bpm is brenn's tempo rounded to whole BPM; initial_key is written in its
usual form ("Am", "F#") when brenn names one key, and left as it is while
brenn's summary names two ("E minor or D minor"). Each item analysed gets the
flexible field brenn_library: the brenn library that holds its fingerprint.
"""
import os

from beets import ui
from beets.plugins import BeetsPlugin

import brenn


def initial_key(name):
    """"A minor" -> "Am", "F\u266f major" (or "F# major") -> "F#"; None for anything else (two keys, none)."""
    if not name:
        return None
    parts = name.replace("\u266f", "#").replace("\u266d", "b").split()
    if len(parts) != 2 or parts[1] not in ("major", "minor"):
        return None
    return parts[0] + ("m" if parts[1] == "minor" else "")


class BrennPlugin(BeetsPlugin):
    def __init__(self):
        super().__init__()
        self.config.add({"auto": False, "overwrite": False, "library": "", "jobs": 0})
        if self.config["auto"].get(bool):
            self.import_stages = [self.imported]

    def commands(self):
        analyse = ui.Subcommand("brenn", help="set bpm and initial_key from brenn's fingerprints")
        analyse.parser.add_option("-f", "--force", action="store_true", default=False,
                                  help="replace the bpm and initial_key items have already")
        analyse.func = self.command
        dup = ui.Subcommand("brenn-dup", help="items holding the same recording, found by brenn")
        dup.parser.add_option("-p", "--path", action="store_true", default=False,
                              help="print paths instead of the items' titles")
        dup.func = self.duplicates_command
        return [analyse, dup]

    # --- brenn's library ---

    def _library(self):
        path = self.config["library"].as_str() or None
        return brenn.Library(os.path.expanduser(path) if path else None)

    def _jobs(self):
        jobs = self.config["jobs"].get(int)
        return jobs if jobs > 0 else None

    def _index(self, library, items):
        """Fingerprints the items' files into library (unchanged ones are skipped)."""
        paths = [os.fsdecode(item.path) for item in items]
        if not paths:
            return
        report = library.add(paths, jobs=self._jobs())
        for path, reason in report.failed:
            self._log.warning("{0}: {1}", path, reason)

    # --- beet brenn ---

    def command(self, lib, opts, args):
        self.analyse(lib.items(ui.decargs(args)), write=ui.should_write(),
                     overwrite=opts.force or self.config["overwrite"].get(bool))

    def imported(self, session, task):
        self.analyse(task.imported_items(), write=False, overwrite=self.config["overwrite"].get(bool))

    def analyse(self, items, write, overwrite):
        items = list(items)
        with self._library() as library:
            self._index(library, items)
            tracks = {t.path: t for t in library.tracks()}
            for item in items:
                track = tracks.get(os.path.abspath(os.fsdecode(item.path)))
                if track is None:
                    continue  # its failure was reported by _index
                self._apply(item, track, overwrite, library.path)
                if write:
                    item.try_write()
                item.store()

    def _apply(self, item, track, overwrite, library_path):
        item["brenn_library"] = library_path
        if track.tempo_bpm and (overwrite or not item.get("bpm")):
            item["bpm"] = int(round(track.tempo_bpm))
        key = initial_key(track.key)
        if key and (overwrite or not item.get("initial_key")):
            item["initial_key"] = key
        self._log.info("{0}: bpm {1}, initial_key {2}", os.fsdecode(item.path), item.get("bpm"),
                       item.get("initial_key") or "(none)")

    # --- beet brenn-dup ---

    def duplicates_command(self, lib, opts, args):
        items = list(lib.items(ui.decargs(args)))
        by_path = {os.path.abspath(os.fsdecode(i.path)): i for i in items}
        with self._library() as library:
            self._index(library, items)
            ranked = {t.path: t for t in library.tracks()}
            groups = library.duplicates(threads=self._jobs())
        for group in groups:
            members = [p for p in group.paths if p in by_path]
            if len(members) < 2:
                continue
            members.sort(key=lambda p: _rank(ranked.get(p)))
            ui.print_(f"{len(members)} items, similarity {group.similarity:.3f}:")
            for n, path in enumerate(members):
                label = path if opts.path else format(by_path[path])
                ui.print_(("  keep   " if n == 0 else "  other  ") + label)


def _rank(track):
    """Sort key of brenn duplicates: lossless first, then bit rate, rate, duration."""
    if track is None:
        return (2, 0, 0, 0, "")
    return (0 if track.lossless else 1, -(track.bit_rate or 0), -track.input_rate,
            -track.duration_s, track.path)
