"""brenn: acoustic fingerprints from Python.

    import brenn
    fp = brenn.fingerprint("song.flac")
    fp.blocks          # numpy float32 array, one row of 79 values per block
    fp.columns         # the 79 column names
    fp.times           # the centre of each block's analysis window, in seconds
    fp.document        # the fingerprint document (XML text)
    fp.to_pandas()     # a DataFrame: file, block, start_s, centre_s and the 79 values
    brenn.fingerprint_pcm(samples, 44100)        # (frames,) or (frames, channels), int16 or float
    brenn.compare(fp, "song-64k.mp3").similarity
    brenn.describe(fp)["tempo_bpm"]

    with brenn.Library("library.sqlite") as lib:
        lib.add(["music/"])
        lib.match("clip.wav")
        lib.duplicates()

Every call runs in libbrenn_host.so with the GIL released, so threads
fingerprint in parallel. Failures raise brenn.Error, whose message names the
file and the reason (also .path and .reason).
"""
import ctypes
import os
import threading
from collections import namedtuple

import numpy as np

from . import _native as _n

__all__ = ["Error", "Fingerprint", "Comparison", "Match", "Library", "fingerprint",
           "fingerprint_pcm", "decode", "compare", "describe", "collect", "columns",
           "load_module"]

BLOCK_VALUES = _n.BLOCK_VALUES


class Error(Exception):
    """A failed call. .code is the library's status (brenn._native.E_*), .path the
    file concerned (None for buffers and documents), .reason the message without it."""

    def __init__(self, message, code=None, path=None):
        super().__init__(message)
        self.code = code
        self.path = path
        prefix = f"{path}: " if path is not None else None
        self.reason = message[len(prefix):] if prefix and message.startswith(prefix) else message


def _check(status, path=None):
    if status != _n.OK:
        raw = _n.last_error() or b""
        message = os.fsdecode(raw) if raw else _n.status_text(status).decode()
        raise Error(message, status, os.fspath(path) if path is not None else None)


Comparison = namedtuple("Comparison", "similarity offset_blocks offset_s overlap_blocks")
Match = namedtuple("Match", "path similarity offset_s match")

columns = tuple(_n.column_name(i).decode() for i in range(BLOCK_VALUES))


class Module:
    """The loaded feature-extraction module; shared by every thread."""

    def __init__(self, path=None):
        handle = ctypes.c_void_p()
        _check(_n.module_load(_n.fsencode(path) if path else None, ctypes.byref(handle)))
        self._handle = handle
        self.path = _n.fsdecode(_n.module_path(handle))
        self.algorithm = _n.module_algorithm(handle).decode()
        self.version = _n.module_version(handle).decode()

    def __del__(self):
        h = getattr(self, "_handle", None)
        if h:
            _n.module_free(h)
            self._handle = None

    def __repr__(self):
        return f"<brenn.Module {self.algorithm} {self.version} from {self.path!r}>"


_modules = {}
_modules_lock = threading.Lock()


def load_module(path=None):
    """The module at path (default: libbrenn.so beside libbrenn_host.so, then
    PREFIX/lib/brenn, then $BRENN_MODULE), loaded once per process."""
    if isinstance(path, Module):
        return path
    key = os.path.abspath(path) if path else None
    with _modules_lock:
        m = _modules.get(key)
        if m is None:
            m = _modules[key] = Module(path)
        return m


def _options(chunk, resample, rate=None):
    o = _n.Options()
    _n.options_init(ctypes.byref(o))
    if chunk is not None:
        o.chunk_bytes = int(chunk)
    o.resample = 1 if resample else 0
    if rate:
        o.rate = int(rate)
    return o


class Fingerprint:
    """A fingerprint: its document, its feature blocks and, for a file, the file's facts."""

    def __init__(self, handle, path=None):
        self._handle = handle
        self.path = path
        n = _n.fingerprint_block_count(handle)
        if n:
            values = _n.fingerprint_values(handle)
            self.blocks = np.ctypeslib.as_array(values, shape=(n, BLOCK_VALUES)).copy()
        else:
            self.blocks = np.zeros((0, BLOCK_VALUES), dtype=np.float32)
        self.blocks.setflags(write=False)
        length = ctypes.c_size_t()
        text = _n.fingerprint_document(handle, ctypes.byref(length))
        self.document = ctypes.string_at(text, length.value).decode("utf-8", "surrogateescape")
        self.sample_rate = _n.fingerprint_sample_rate(handle)
        self.channels = _n.fingerprint_channels(handle)
        self.duration_s = _n.fingerprint_duration_s(handle)
        f = _n.TrackFacts()
        _check(_n.fingerprint_facts(handle, ctypes.byref(f)))
        self.facts = {"path": _n.fsdecode(f.path), "size": f.size, "mtime_ns": f.mtime_ns,
                      "format": f.format.decode("utf-8", "replace"), "input_rate": f.input_rate,
                      "rate": f.rate, "channels": f.channels, "duration_s": f.duration_s,
                      "clipped_samples": f.clipped_samples}

    def __del__(self):
        h = getattr(self, "_handle", None)
        if h:
            _n.fingerprint_free(h)
            self._handle = None

    def __reduce__(self):  # pickles as its document and its file's facts
        return (_from_document, (self.document, self.path, self.facts))

    def __len__(self):
        return len(self.blocks)

    def __repr__(self):
        name = f" {self.path!r}" if self.path else ""
        return (f"<brenn.Fingerprint{name}: {len(self.blocks)} blocks, "
                f"{self.duration_s:.3f} s, {self.sample_rate} Hz, {self.channels} ch>")

    @property
    def columns(self):
        """The names of the 79 values, in block order."""
        return list(columns)

    @property
    def times(self):
        """The centre of each block's analysis window, in seconds."""
        return np.array([_n.block_centre_s(i) for i in range(len(self.blocks))])

    @property
    def start_times(self):
        """The start of each block's analysis window, in seconds (0 for the first blocks)."""
        return np.array([_n.block_start_s(i) for i in range(len(self.blocks))])

    def to_pandas(self):
        """A DataFrame with the columns of `brenn decode`: file, block, start_s,
        centre_s and the 79 values, one row per block."""
        import pandas as pd
        frame = pd.DataFrame(self.blocks, columns=list(columns))
        frame.insert(0, "centre_s", self.times)
        frame.insert(0, "start_s", self.start_times)
        frame.insert(0, "block", np.arange(len(self.blocks)))
        frame.insert(0, "file", self.path)
        return frame


def _from_document(text, path=None, facts=None):
    fp = decode(text)
    fp.path = path
    if facts is not None:
        fp.facts = dict(facts)
    return fp


def fingerprint(path, *, chunk=None, resample=True, rate=None, module=None):
    """Fingerprints an audio file (any format the brenn program reads), converting
    it as the program does. chunk: bytes per module write (default 4096);
    resample=False refuses rates the module does not accept; rate: convert the
    audio to this one of the module's rates first (as brenn fingerprint --rate;
    Library.rate is the rate of a library's tracks)."""
    m = load_module(module)
    handle = ctypes.c_void_p()
    o = _options(chunk, resample, rate)
    _check(_n.fingerprint_file(m._handle, _n.fsencode(path), ctypes.byref(o),
                               ctypes.byref(handle)), path)
    return Fingerprint(handle, os.fspath(path))


def fingerprint_pcm(samples, rate, *, chunk=None, resample=True, module=None):
    """Fingerprints PCM: a 1-D array (mono) or an array of shape (frames, channels)
    at rate Hz. int16 samples are used as they are; floating-point samples have
    full scale -1..1 and are scaled by 32768, rounded and clipped, as float files
    are; a rate the module does not accept is converted."""
    a = np.asarray(samples)
    if a.ndim == 1:
        a = a.reshape(-1, 1)
    elif a.ndim != 2:
        raise ValueError("samples must be 1-D (mono) or of shape (frames, channels)")
    m = load_module(module)
    o = _options(chunk, resample)
    handle = ctypes.c_void_p()
    frames, ch = a.shape
    if a.dtype == np.int16:
        a = np.ascontiguousarray(a)
        call = _n.fingerprint_pcm_s16
    elif np.issubdtype(a.dtype, np.floating):
        a = np.ascontiguousarray(a, dtype=np.float32)
        call = _n.fingerprint_pcm_f32
    else:
        raise TypeError(f"samples must be int16 or floating point, not {a.dtype}")
    _check(call(m._handle, a.ctypes.data, frames, ch, int(rate), ctypes.byref(o),
                ctypes.byref(handle)))
    return Fingerprint(handle)


def decode(text):
    """Reads a fingerprint document (str or bytes) with the program's strict reader."""
    data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text)
    handle = ctypes.c_void_p()
    _check(_n.decode(data, len(data), ctypes.byref(handle)))
    return Fingerprint(handle)


def _as_fingerprint(x, module=None, rate=None):
    """A Fingerprint, a document's text, or the path of a document or an audio file
    (fingerprinted at rate, when given)."""
    if isinstance(x, Fingerprint):
        return x
    if isinstance(x, (bytes, str)) and x[:13] in ("<FINGERPRINT ", b"<FINGERPRINT "):
        return decode(x)
    if isinstance(x, (str, bytes, os.PathLike)):
        try:
            with open(x, "rb") as f:
                head = f.read(13)
                if head == b"<FINGERPRINT ":
                    f.seek(0)
                    text = f.read()
                else:
                    text = None
        except OSError:
            text = None  # fingerprint() names the file and the reason
        if text is not None:
            try:
                fp = decode(text)
            except Error as e:
                raise Error(f"{os.fsdecode(x)}: {e}", e.code, os.fsdecode(x)) from None
            fp.path = os.fsdecode(x)
            return fp
        return fingerprint(x, module=module, rate=rate)
    raise TypeError(f"not a fingerprint, a document or a path: {type(x).__name__}")


def compare(a, b):
    """How alike two fingerprints are (Fingerprint objects, documents, or paths of
    documents or audio files): the measure of `brenn compare`."""
    fa, fb = _as_fingerprint(a), _as_fingerprint(b)
    out = _n.Comparison()
    _check(_n.compare(fa._handle, fb._handle, ctypes.byref(out)))
    return Comparison(out.similarity, out.offset_blocks, out.offset_s, out.overlap_blocks)


def describe(x):
    """The per-track summary of `brenn describe` as a dict: file, duration_s,
    tempo_bpm, steady_beat, key_mode, key_accidentals, keys, blocks."""
    fp = _as_fingerprint(x)
    s = _n.Summary()
    _check(_n.describe(fp._handle, ctypes.byref(s)), fp.path)
    return {
        "file": fp.path,
        "duration_s": s.duration_s,
        "tempo_bpm": s.tempo_bpm,
        "steady_beat": bool(s.steady_beat),
        "key_mode": s.key_mode.decode(),
        "key_accidentals": s.key_accidentals,
        "keys": [s.keys[i].value.decode() for i in range(s.key_count)],
        "blocks": s.blocks,
    }


def collect(paths):
    """The audio files of paths as the brenn program collects them: files as
    given, directories walked for audio files (hidden entries skipped), sorted."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    array, count = _n.path_array(paths)
    handle = ctypes.c_void_p()
    _check(_n.collect_inputs(array, count, ctypes.byref(handle)))
    try:
        return [_n.fsdecode(_n.paths_get(handle, i)) for i in range(_n.paths_count(handle))]
    finally:
        _n.paths_free(handle)


class Library:
    """A fingerprint library: one SQLite file (default
    $XDG_DATA_HOME/brenn/library.sqlite), the one `brenn index` writes.
    A Library object is used by one thread at a time."""

    def __init__(self, path=None, *, module=None, readonly=False):
        handle = ctypes.c_void_p()
        mode = _n.LIBRARY_READ if readonly else _n.LIBRARY_WRITE
        _check(_n.library_open(_n.fsencode(path) if path else None, mode, ctypes.byref(handle)),
               path)
        self._handle = handle
        self._module = module
        self.path = _n.fsdecode(_n.library_path(handle))

    def close(self):
        h = getattr(self, "_handle", None)
        if h:
            _n.library_close(h)
            self._handle = None

    __del__ = close

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _live(self):
        if not self._handle:
            raise ValueError("the library is closed")
        return self._handle

    def __len__(self):
        n = ctypes.c_uint64()
        _check(_n.library_track_count(self._live(), ctypes.byref(n)), self.path)
        return n.value

    @property
    def rate(self):
        """The one rate every track is fingerprinted at (22050 Hz unless brenn index
        --rate chose another when the library was made; 0: the files' own rates,
        for a library of an older version). Clips and documents for add_document
        are fingerprinted at it."""
        rate = ctypes.c_int32()
        _check(_n.library_rate(self._live(), ctypes.byref(rate)), self.path)
        return rate.value

    def add(self, paths, *, jobs=None, chunk=None, resample=True):
        """Does what `brenn index` does with paths (files and directories): new
        and changed files fingerprinted (jobs at once, default the number of
        cores) and stored, unchanged ones skipped, then the candidate index
        rebuilt. Returns a dict: added, refreshed, skipped, and failed, a list
        of (path, reason)."""
        if isinstance(paths, (str, bytes, os.PathLike)):
            paths = [paths]
        m = load_module(self._module)
        array, count = _n.path_array(paths)
        o = _options(chunk, resample)
        handle = ctypes.c_void_p()
        _check(_n.library_index(self._live(), m._handle, array, count, int(jobs or 0),
                                ctypes.byref(o), ctypes.byref(handle)), self.path)
        try:
            return {"added": _n.index_added(handle), "refreshed": _n.index_refreshed(handle),
                    "skipped": _n.index_skipped(handle),
                    "failed": [(_n.fsdecode(_n.index_failure_path(handle, i)),
                                _n.index_failure_reason(handle, i).decode("utf-8", "replace"))
                               for i in range(_n.index_failed(handle))]}
        finally:
            _n.index_report_free(handle)

    def file_state(self, path):
        """"new", "changed" (size or modification time differ) or "unchanged"."""
        state = ctypes.c_int32()
        _check(_n.library_file_state(self._live(), _n.fsencode(path), ctypes.byref(state)), path)
        return ("new", "changed", "unchanged")[state.value]

    def add_document(self, facts, document):
        """Stores a track fingerprinted elsewhere: facts is Fingerprint.facts of the
        file's fingerprint (path, size, mtime_ns, format, input_rate, rate,
        channels, duration_s), document its text. Call rebuild_candidates()
        after a run of these."""
        f = _n.TrackFacts(path=_n.fsencode(facts["path"]), size=int(facts["size"]),
                          mtime_ns=int(facts["mtime_ns"]),
                          format=str(facts.get("format", "")).encode("utf-8"),
                          input_rate=int(facts.get("input_rate", 0)),
                          rate=int(facts.get("rate", 0)), channels=int(facts.get("channels", 0)),
                          duration_s=float(facts.get("duration_s", 0.0)))
        data = document.encode("utf-8", "surrogateescape") if isinstance(document, str) \
            else bytes(document)
        _check(_n.library_add_document(self._live(), ctypes.byref(f), data, len(data)),
               facts["path"])

    def candidate_note(self):
        """Why the candidate index is missing or out of date ("" when it is current)."""
        return _n.library_candidate_note(self._live()).decode("utf-8", "replace")

    def rebuild_candidates(self, threads=None):
        """Rebuilds the candidate index beside the database."""
        _check(_n.library_rebuild_candidates(self._live(), int(threads or 0)), self.path)

    def match(self, clip, limit=5):
        """The tracks a clip (a Fingerprint, a document, or a file) most likely
        comes from, best first: a list of Match(path, similarity, offset_s, match)."""
        fp = _as_fingerprint(clip, self._module, self.rate)
        handle = ctypes.c_void_p()
        _check(_n.library_match(self._live(), fp._handle, int(limit), ctypes.byref(handle)),
               fp.path)
        try:
            return [Match(_n.fsdecode(_n.matches_path(handle, i)),
                          _n.matches_similarity(handle, i), _n.matches_offset_s(handle, i),
                          bool(_n.matches_is_match(handle, i)))
                    for i in range(_n.matches_count(handle))]
        finally:
            _n.matches_free(handle)

    def duplicates(self, threads=None):
        """Groups of files that hold the same recording: a list of dicts with
        paths and similarity (the lowest of any two files of the group)."""
        handle = ctypes.c_void_p()
        _check(_n.library_duplicates(self._live(), int(threads or 0), ctypes.byref(handle)),
               self.path)
        try:
            return [{"paths": [_n.fsdecode(_n.groups_path(handle, g, i))
                               for i in range(_n.groups_size(handle, g))],
                     "similarity": _n.groups_similarity(handle, g)}
                    for g in range(_n.groups_count(handle))]
        finally:
            _n.groups_free(handle)
