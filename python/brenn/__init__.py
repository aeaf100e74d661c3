"""brenn: acoustic fingerprints from Python.

    import brenn
    fp = brenn.fingerprint("song.flac")
    fp.blocks          # numpy float32 array, one row of 79 values per block
    fp.columns         # the 79 column names
    fp.times           # the centre of each block's analysis window, in seconds
    fp.to_pandas()     # a DataFrame with a time column and the 79 values
    brenn.compare(fp, brenn.fingerprint("song-64k.mp3")).similarity
    brenn.describe(fp)["tempo_bpm"]

    with brenn.Library("library.sqlite") as lib:
        lib.add(["music/"])
        lib.match("clip.wav")

Every call runs in libbrenn_host.so with the GIL released, so threads
fingerprint in parallel. Failures raise brenn.Error, whose message names the
file and the reason.
"""
import ctypes
import os
import threading
from collections import namedtuple

import numpy as np

from . import _native as _n

__all__ = ["Error", "Fingerprint", "Comparison", "Library", "fingerprint", "fingerprint_pcm",
           "decode", "compare", "describe", "columns", "load_module"]

BLOCK_VALUES = _n.BLOCK_VALUES


class Error(Exception):
    """A failed call: .code is the library's status, .path the file concerned (or None)."""

    def __init__(self, message, code=None, path=None):
        super().__init__(message)
        self.code = code
        self.path = path


def _check(status, path=None):
    if status != _n.OK:
        message = (_n.last_error() or b"").decode("utf-8", "replace")
        if not message:
            message = _n.status_text(status).decode()
        raise Error(message, status, path)


Comparison = namedtuple("Comparison", "similarity offset_blocks offset_s overlap_blocks")

columns = tuple(_n.column_name(i).decode() for i in range(BLOCK_VALUES))


class _Module:
    def __init__(self, path=None):
        handle = ctypes.c_void_p()
        _check(_n.module_load(_n.fsencode(path) if path else None, ctypes.byref(handle)), path)
        self._handle = handle
        self.path = _n.module_path(handle).decode()
        self.algorithm = _n.module_algorithm(handle).decode()
        self.version = _n.module_version(handle).decode()

    def __del__(self):
        h = getattr(self, "_handle", None)
        if h:
            _n.module_free(h)
            self._handle = None


_modules = {}
_modules_lock = threading.Lock()


def load_module(path=None):
    """The module at path (default: the one beside libbrenn_host.so, or BRENN_MODULE),
    loaded once per process and shared by every thread."""
    key = os.path.abspath(path) if path else None
    with _modules_lock:
        m = _modules.get(key)
        if m is None:
            m = _modules[key] = _Module(path)
        return m


def _options(chunk, resample, rate):
    o = _n.Options()
    _n.options_init(ctypes.byref(o))
    if chunk is not None:
        o.chunk_bytes = int(chunk)
    o.resample = 1 if resample else 0
    if rate:
        o.rate = int(rate)
    return o


class Fingerprint:
    """A fingerprint: its document and its feature blocks."""

    def __init__(self, handle, path=None):
        self._handle = handle
        self.path = path
        n = _n.fingerprint_block_count(handle)
        values = _n.fingerprint_values(handle)
        if n:
            self.blocks = np.ctypeslib.as_array(values, shape=(n, BLOCK_VALUES)).copy()
        else:
            self.blocks = np.zeros((0, BLOCK_VALUES), dtype=np.float32)
        length = ctypes.c_size_t()
        text = _n.fingerprint_document(handle, ctypes.byref(length))
        self.document = ctypes.string_at(text, length.value).decode("utf-8", "replace")
        self.sample_rate = _n.fingerprint_sample_rate(handle)
        self.channels = _n.fingerprint_channels(handle)
        self.duration_s = _n.fingerprint_duration_s(handle)

    def __del__(self):
        h = getattr(self, "_handle", None)
        if h:
            _n.fingerprint_free(h)
            self._handle = None

    def __reduce__(self):  # pickles as its document, e.g. between cluster workers
        return (_from_document, (self.document, self.path))

    def __len__(self):
        return len(self.blocks)

    def __repr__(self):
        name = f" {self.path!r}" if self.path else ""
        return (f"<brenn.Fingerprint{name}: {len(self.blocks)} blocks, "
                f"{self.duration_s:.3f} s, {self.sample_rate} Hz, {self.channels} ch>")

    @property
    def columns(self):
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
        """A DataFrame: block, start_s, centre_s and the 79 value columns."""
        import pandas as pd
        frame = pd.DataFrame(self.blocks, columns=list(columns))
        frame.insert(0, "centre_s", self.times)
        frame.insert(0, "start_s", self.start_times)
        frame.insert(0, "block", np.arange(len(self.blocks)))
        if self.path is not None:
            frame.insert(0, "file", self.path)
        return frame


def _from_document(text, path=None):
    fp = decode(text)
    fp.path = path
    return fp


def fingerprint(path, *, chunk=None, resample=True, rate=None, module=None):
    """Fingerprints an audio file (any format the brenn program reads)."""
    m = load_module(module)
    handle = ctypes.c_void_p()
    o = _options(chunk, resample, rate)
    _check(_n.fingerprint_file(m._handle, _n.fsencode(path), ctypes.byref(o),
                               ctypes.byref(handle)), path)
    return Fingerprint(handle, os.fspath(path))


def fingerprint_pcm(samples, rate, *, channels=None, chunk=None, resample=True, module=None):
    """Fingerprints PCM: a 1-D array (mono) or an array of shape (frames, channels).
    int16 samples are used as they are; float samples have full scale -1..1."""
    a = np.asarray(samples)
    if a.ndim == 1:
        a = a.reshape(-1, 1 if channels is None else int(channels))
    elif a.ndim != 2:
        raise ValueError("samples must be 1-D or (frames, channels)")
    if channels is not None and a.shape[1] != int(channels):
        raise ValueError(f"samples have {a.shape[1]} channels, not {channels}")
    m = load_module(module)
    o = _options(chunk, resample, None)
    handle = ctypes.c_void_p()
    frames, ch = a.shape
    if a.dtype == np.int16:
        a = np.ascontiguousarray(a)
        status = _n.fingerprint_pcm_s16(m._handle, a.ctypes.data, frames, ch, int(rate),
                                        ctypes.byref(o), ctypes.byref(handle))
    elif np.issubdtype(a.dtype, np.floating):
        a = np.ascontiguousarray(a, dtype=np.float32)
        status = _n.fingerprint_pcm_f32(m._handle, a.ctypes.data, frames, ch, int(rate),
                                        ctypes.byref(o), ctypes.byref(handle))
    else:
        raise TypeError(f"samples must be int16 or floating point, not {a.dtype}")
    _check(status)
    return Fingerprint(handle)


def decode(text):
    """Decodes a fingerprint document (str or bytes)."""
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    handle = ctypes.c_void_p()
    _check(_n.decode(data, len(data), ctypes.byref(handle)))
    return Fingerprint(handle)


def _as_fingerprint(x):
    if isinstance(x, Fingerprint):
        return x
    if isinstance(x, (bytes, str)) and (x[:13] in ("<FINGERPRINT ", b"<FINGERPRINT ")):
        return decode(x)
    if isinstance(x, (str, bytes, os.PathLike)):
        with open(x, "rb") as f:
            head = f.read(13)
        if head == b"<FINGERPRINT ":
            with open(x, "rb") as f:
                fp = decode(f.read())
            fp.path = os.fspath(x)
            return fp
        return fingerprint(x)
    raise TypeError(f"not a fingerprint, document or path: {type(x).__name__}")


def compare(a, b):
    """How alike two fingerprints are (Fingerprint objects, documents or file paths)."""
    fa, fb = _as_fingerprint(a), _as_fingerprint(b)
    out = _n.Comparison()
    _check(_n.compare(fa._handle, fb._handle, ctypes.byref(out)))
    return Comparison(out.similarity, out.offset_blocks, out.offset_s, out.overlap_blocks)


def describe(x):
    """The per-track summary: duration, tempo, steady beat, key."""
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
        "keys": [s.keys[0].value.decode(), s.keys[1].value.decode()],
    }


class Library:
    """A fingerprint library: one SQLite file (default ~/.local/share/brenn/library.sqlite).
    One thread at a time per Library object."""

    def __init__(self, path=None, *, module=None):
        handle = ctypes.c_void_p()
        _check(_n.library_open(_n.fsencode(path) if path else None, ctypes.byref(handle)), path)
        self._handle = handle
        self._module = module
        self.path = path

    def close(self):
        if getattr(self, "_handle", None):
            _n.library_close(self._handle)
            self._handle = None

    __del__ = close

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __len__(self):
        n = ctypes.c_uint64()
        _check(_n.library_track_count(self._handle, ctypes.byref(n)), self.path)
        return n.value

    def is_current(self, path, size, mtime_ns):
        """True when the library holds path with this size and modification time."""
        current = ctypes.c_int32()
        _check(_n.library_is_current(self._handle, _n.fsencode(path), size, mtime_ns,
                                     ctypes.byref(current)), path)
        return bool(current.value)

    def add(self, paths):
        """Adds audio files (a path, or a list of paths and directories). Returns the
        number of files written (new or changed)."""
        if isinstance(paths, (str, bytes, os.PathLike)):
            paths = [paths]
        m = load_module(self._module)
        written = 0
        for p in _expand(paths):
            added = ctypes.c_int32()
            _check(_n.library_add_file(self._handle, m._handle, _n.fsencode(p),
                                       ctypes.byref(added)), p)
            written += added.value
        return written

    def add_fingerprint(self, path, fp, *, size=None, mtime_ns=None):
        """Stores a fingerprint made elsewhere under path."""
        if size is None or mtime_ns is None:
            st = os.stat(path)
            size, mtime_ns = st.st_size, st.st_mtime_ns
        _check(_n.library_add_fingerprint(self._handle, _n.fsencode(path), size, mtime_ns,
                                          _as_fingerprint(fp)._handle), path)

    def match(self, clip, limit=5):
        """The best tracks for a clip (a Fingerprint, document or file), best first."""
        fp = _as_fingerprint(clip)
        handle = ctypes.c_void_p()
        _check(_n.library_match(self._handle, fp._handle, int(limit), ctypes.byref(handle)),
               fp.path)
        try:
            return [{"path": _n.matches_path(handle, i).decode("utf-8", "surrogateescape"),
                     "similarity": _n.matches_similarity(handle, i),
                     "offset_s": _n.matches_offset_s(handle, i),
                     "match": bool(_n.matches_is_match(handle, i))}
                    for i in range(_n.matches_count(handle))]
        finally:
            _n.matches_free(handle)

    def duplicates(self):
        """Groups of files that hold the same recording."""
        handle = ctypes.c_void_p()
        _check(_n.library_duplicates(self._handle, ctypes.byref(handle)), self.path)
        try:
            groups = []
            for g in range(_n.groups_count(handle)):
                paths = [_n.groups_path(handle, g, i).decode("utf-8", "surrogateescape")
                         for i in range(_n.groups_size(handle, g))]
                groups.append({"paths": paths, "similarity": _n.groups_similarity(handle, g)})
            return groups
        finally:
            _n.groups_free(handle)


AUDIO_EXTENSIONS = (".wav", ".wave", ".aif", ".aiff", ".aifc", ".flac", ".ogg", ".oga",
                    ".opus", ".mp3", ".caf", ".w64", ".rf64", ".au", ".snd", ".m4a", ".mp4",
                    ".aac", ".alac", ".wv", ".wma", ".ape", ".mka", ".webm", ".mkv")


def _expand(paths):
    """Files as given; directories walked for audio files, sorted, hidden entries skipped."""
    out = []
    for p in paths:
        p = os.fspath(p)
        if os.path.isdir(p):
            found = []
            for root, dirs, files in os.walk(p, followlinks=True):
                dirs[:] = sorted(d for d in dirs if not d.startswith("."))
                for f in files:
                    if not f.startswith(".") and f.lower().endswith(AUDIO_EXTENSIONS):
                        found.append(os.path.join(root, f))
            out.extend(sorted(found))
        else:
            out.append(p)
    return out
