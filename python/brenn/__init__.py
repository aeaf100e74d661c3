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
    brenn.describe(fp).tempo_bpm

    with brenn.Library("library.sqlite") as lib:
        lib.add(["music/"])
        best = lib.match("clip.wav")[0]     # a Match: path, similarity, offset_s, ...
        lib.duplicates()

Every call runs in libbrenn_host.so with the GIL released, so threads
fingerprint in parallel; a Library may be shared by threads too (its calls
take turns). Results are frozen dataclasses (brenn.Match, brenn.Comparison,
brenn.Summary, brenn.Duplicate, brenn.IndexReport, brenn.TrackFacts).
Failures raise a subclass of brenn.Error per kind (brenn.MissingFileError is
also a FileNotFoundError, brenn.ArgumentError a ValueError, ...), whose
message names the file and the reason (also .path and .reason). Integers
beyond the C interface's types and paths that hold a NUL are refused with
ValueError.
"""
from __future__ import annotations

import ctypes
import dataclasses
import os
import threading
from typing import Any, Iterable, List, Mapping, Optional, Sequence, Union

import numpy as np

from . import _native as _n
from ._errors import (ArgumentError, AudioError, DatabaseError, DocumentError, Error, FileError,
                      InternalError, MissingFileError, MissingLibraryError, ModuleError,
                      OutOfMemoryError, TooShortError)
from ._errors import check as _check
from ._results import (Comparison, Duplicate, IndexReport, Match, RunnerUp, Summary, Track,
                       TrackFacts)

__version__ = "1.0.0"

__all__ = ["Error", "ArgumentError", "ModuleError", "FileError", "MissingFileError", "AudioError",
           "TooShortError", "DocumentError", "DatabaseError", "MissingLibraryError",
           "OutOfMemoryError", "InternalError", "Fingerprint", "Comparison", "Match", "RunnerUp",
           "Summary", "Duplicate", "IndexReport", "TrackFacts", "Track", "Module", "Library",
           "fingerprint", "fingerprint_pcm", "decode", "compare", "describe", "collect",
           "columns", "load_module", "api_version", "__version__"]

BLOCK_VALUES = _n.BLOCK_VALUES

# A path as the os functions take it.
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

columns = tuple(_n.column_name(i).decode() for i in range(BLOCK_VALUES))


def api_version() -> int:
    """The version of the C interface of the libbrenn_host.so loaded (checked
    against the package's when it is imported)."""
    return int(_n.api_version())


class Module:
    """The loaded feature-extraction module; shared by every thread."""

    path: str
    algorithm: str
    version: str

    _handle: Optional[ctypes.c_void_p]

    def __init__(self, path: Optional[PathLike] = None):
        handle = ctypes.c_void_p()
        _check(_n.module_load(_n.fsencode(path) if path else None, ctypes.byref(handle)), path)
        self._handle = handle
        self.path = _n.fsdecode(_n.module_path(handle))
        self.algorithm = _n.module_algorithm(handle).decode()
        self.version = _n.module_version(handle).decode()

    def __del__(self) -> None:
        h = getattr(self, "_handle", None)
        if h:
            _n.module_free(h)
            self._handle = None

    def __repr__(self) -> str:
        return f"<brenn.Module {self.algorithm} {self.version} from {self.path!r}>"


_modules: dict = {}
_modules_lock = threading.Lock()


def load_module(path: Union[PathLike, Module, None] = None) -> Module:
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


def _options(chunk: Optional[int], resample: bool, rate: Optional[int] = None) -> _n.Options:
    o = _n.Options()
    _n.options_init(ctypes.byref(o))
    if chunk is not None:
        o.chunk_bytes = _n.integer(chunk, "chunk", _n.UINT32)
    o.resample = 1 if resample else 0
    if rate:
        o.rate = _n.integer(rate, "rate", _n.INT32)
    return o


def _threads(n: Optional[int], what: str) -> int:
    return _n.integer(n, what, _n.UINT32) if n is not None else 0


class Fingerprint:
    """A fingerprint: its document, its feature blocks and, for a file, the file's facts."""

    path: Optional[str]
    blocks: np.ndarray
    document: str
    sample_rate: int
    channels: int
    duration_s: float
    facts: TrackFacts
    _handle: Optional[ctypes.c_void_p]

    def __init__(self, handle: ctypes.c_void_p, path: Optional[str] = None):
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
        self.facts = TrackFacts(path=_n.fsdecode(f.path), size=f.size, mtime_ns=f.mtime_ns,
                                format=f.format.decode("utf-8", "replace"),
                                input_rate=f.input_rate, rate=f.rate, channels=f.channels,
                                duration_s=f.duration_s, clipped_samples=f.clipped_samples,
                                codec=(f.codec or b"").decode("utf-8", "replace"), bit_rate=f.bit_rate)

    def __del__(self) -> None:
        h = getattr(self, "_handle", None)
        if h:
            _n.fingerprint_free(h)
            self._handle = None

    def __reduce__(self):  # pickles as its document and its file's facts
        return (_from_document, (self.document, self.path, self.facts))

    def __len__(self) -> int:
        return len(self.blocks)

    def __repr__(self) -> str:
        name = f" {self.path!r}" if self.path else ""
        return (f"<brenn.Fingerprint{name}: {len(self.blocks)} blocks, "
                f"{self.duration_s:.3f} s, {self.sample_rate} Hz, {self.channels} ch>")

    @property
    def columns(self) -> List[str]:
        """The names of the 79 values, in block order."""
        return list(columns)

    @property
    def times(self) -> np.ndarray:
        """The centre of each block's analysis window, in seconds."""
        return np.array([_n.block_centre_s(i) for i in range(len(self.blocks))])

    @property
    def start_times(self) -> np.ndarray:
        """The start of each block's analysis window, in seconds (0 for the first blocks)."""
        return np.array([_n.block_start_s(i) for i in range(len(self.blocks))])

    def to_pandas(self) -> Any:
        """A DataFrame with the columns of `brenn decode`: file, block, start_s,
        centre_s and the 79 values, one row per block."""
        import pandas as pd
        frame = pd.DataFrame(self.blocks, columns=list(columns))
        frame.insert(0, "centre_s", self.times)
        frame.insert(0, "start_s", self.start_times)
        frame.insert(0, "block", np.arange(len(self.blocks)))
        frame.insert(0, "file", self.path)
        return frame


def _from_document(text: str, path: Optional[str] = None,
                   facts: Union[TrackFacts, Mapping[str, Any], None] = None) -> Fingerprint:
    fp = decode(text)
    fp.path = path
    if facts is not None:  # pickles of older versions hold a dict
        fp.facts = facts if isinstance(facts, TrackFacts) else TrackFacts(**facts)
    return fp


def fingerprint(path: PathLike, *, chunk: Optional[int] = None, resample: bool = True,
                rate: Optional[int] = None, module: Union[PathLike, Module, None] = None
                ) -> Fingerprint:
    """Fingerprints an audio file (any format the brenn program reads), converting
    it as the program does. chunk: bytes per module write (default 4096);
    resample=False refuses rates the module does not accept; rate: convert the
    audio to this one of the module's rates first (as brenn fingerprint --rate;
    Library.rate is the rate of a library's tracks)."""
    raw = _n.fsencode(path)
    o = _options(chunk, resample, rate)
    m = load_module(module)
    handle = ctypes.c_void_p()
    _check(_n.fingerprint_file(m._handle, raw, ctypes.byref(o), ctypes.byref(handle)), path)
    return Fingerprint(handle, os.fsdecode(path))


def fingerprint_pcm(samples: Any, rate: int, *, chunk: Optional[int] = None,
                    resample: bool = True, module: Union[PathLike, Module, None] = None
                    ) -> Fingerprint:
    """Fingerprints PCM: a 1-D array (mono) or an array of shape (frames, channels)
    at rate Hz. int16 samples are used as they are; floating-point samples have
    full scale -1..1 and are scaled by 32768, rounded and clipped, as float files
    are; a rate the module does not accept is converted."""
    a = np.asarray(samples)
    if a.ndim == 1:
        a = a.reshape(-1, 1)
    elif a.ndim != 2:
        raise ValueError("samples must be 1-D (mono) or of shape (frames, channels)")
    rate = _n.integer(rate, "rate", _n.UINT32)
    o = _options(chunk, resample)
    m = load_module(module)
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
    _check(call(m._handle, a.ctypes.data, frames, _n.integer(ch, "channels", _n.UINT32), rate,
                ctypes.byref(o), ctypes.byref(handle)))
    return Fingerprint(handle)


def decode(text: Union[str, bytes]) -> Fingerprint:
    """Reads a fingerprint document (str or bytes) with the program's strict reader."""
    data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text)
    handle = ctypes.c_void_p()
    _check(_n.decode(data, len(data), ctypes.byref(handle)))
    return Fingerprint(handle)


_DOCUMENT_START = "<FINGERPRINT "


def _as_fingerprint(x: Union[Fingerprint, str, bytes, "os.PathLike[Any]"],
                    module: Union[PathLike, Module, None] = None,
                    rate: Optional[int] = None) -> Fingerprint:
    """A Fingerprint, a document's text, or the path of a document or an audio file
    (fingerprinted at rate, when given)."""
    if isinstance(x, Fingerprint):
        return x
    if isinstance(x, str) and x.startswith(_DOCUMENT_START) or \
            isinstance(x, bytes) and x.startswith(_DOCUMENT_START.encode()):
        return decode(x)
    if not isinstance(x, (str, bytes, os.PathLike)):
        raise TypeError(f"not a fingerprint, a document or a path: {type(x).__name__}")
    _n.fsencode(x)  # a NUL in the path is refused before anything is opened
    text = _document_file(x)
    if text is None:
        return fingerprint(x, module=module, rate=rate)
    name = os.fsdecode(x)
    try:
        fp = decode(text)
    except Error as e:
        raise type(e)(f"{name}: {e}", e.code, name) from None
    fp.path = name
    return fp


def _document_file(path: PathLike) -> Optional[bytes]:
    """The text of the file at path when it is a fingerprint document, else None
    (fingerprint() names a file it cannot read and the reason)."""
    try:
        with open(path, "rb") as f:
            if f.read(len(_DOCUMENT_START)) != _DOCUMENT_START.encode():
                return None
            f.seek(0)
            return f.read()
    except OSError:
        return None


FingerprintLike = Union[Fingerprint, str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def compare(a: FingerprintLike, b: FingerprintLike) -> Comparison:
    """How alike two fingerprints are (Fingerprint objects, documents, or paths of
    documents or audio files): the measure of `brenn compare`."""
    fa, fb = _as_fingerprint(a), _as_fingerprint(b)
    out = _n.Comparison()
    _check(_n.compare(fa._handle, fb._handle, ctypes.byref(out)))
    return Comparison(out.similarity, out.offset_blocks, out.offset_s, out.overlap_blocks)


def describe(x: FingerprintLike) -> Summary:
    """The per-track answer of `brenn describe`: from the audio for an audio
    file, a PCM fingerprint or a Fingerprint made from audio (source "audio"),
    from the blocks for a document (source "fingerprint"). Fields: file,
    duration_s, tempo_bpm, steady_beat, key_mode, key_accidentals, keys,
    blocks, blocks_used, source, key, camelot, open_key, tempo_confidence,
    key_confidence, beats_s."""
    fp = _as_fingerprint(x)
    s = _n.Summary()
    _check(_n.describe(fp._handle, ctypes.byref(s)), fp.path)
    audio = bool(s.from_audio)
    key = s.key.decode() or None
    count = ctypes.c_uint64()
    beats = _n.fingerprint_beats(fp._handle, ctypes.byref(count))
    return Summary(file=fp.path, duration_s=s.duration_s, tempo_bpm=s.tempo_bpm,
                   steady_beat=bool(s.steady_beat), key_mode=s.key_mode.decode(),
                   key_accidentals=s.key_accidentals,
                   keys=tuple(s.keys[i].value.decode() for i in range(s.key_count)),
                   blocks=s.blocks, blocks_used=s.blocks_used, source=s.source.decode(),
                   key=key, camelot=s.camelot.decode() or None,
                   open_key=s.open_key.decode() or None,
                   tempo_confidence=s.tempo_confidence if audio else None,
                   key_confidence=s.key_confidence if audio and key else None,
                   beats_s=tuple(beats[i] for i in range(count.value)) if beats else ())


def _summary_record(s: Summary) -> _n.Summary:
    """The C record of a Summary, as brenn_describe filled it in."""
    r = _n.Summary()
    r.duration_s, r.tempo_bpm = s.duration_s, s.tempo_bpm
    r.steady_beat, r.key_accidentals = int(s.steady_beat), s.key_accidentals
    r.key_mode = s.key_mode.encode()
    keys = tuple(s.keys)[:2]
    r.key_count = len(keys)
    for i, k in enumerate(keys):
        r.keys[i].value = k.encode()
    r.blocks, r.blocks_used = s.blocks, s.blocks_used
    r.from_audio = int(s.source == "audio")
    r.source = s.source.encode()
    r.key = (s.key or "").encode()
    r.camelot = (s.camelot or "").encode()
    r.open_key = (s.open_key or "").encode()
    r.tempo_confidence = s.tempo_confidence or 0.0
    r.key_confidence = s.key_confidence or 0.0
    return r


def _path_list(paths: Union[PathLike, Iterable[PathLike]]) -> List[PathLike]:
    if isinstance(paths, (str, bytes, os.PathLike)):
        return [paths]
    return list(paths)


def collect(paths: Union[PathLike, Iterable[PathLike]]) -> List[str]:
    """The audio files of paths as the brenn program collects them: files as
    given, directories walked for audio files (hidden entries skipped), sorted."""
    array, count = _n.path_array(_path_list(paths))
    handle = ctypes.c_void_p()
    _check(_n.collect_inputs(array, count, ctypes.byref(handle)))
    try:
        return [_n.fsdecode(_n.paths_get(handle, i)) for i in range(_n.paths_count(handle))]
    finally:
        _n.paths_free(handle)


def _facts_record(facts: Union[TrackFacts, Mapping[str, Any]]) -> "tuple[_n.TrackFacts, str]":
    """The C record of a track's facts (path, size and mtime_ns required), each
    value checked against its C type, and the path."""
    values = dataclasses.asdict(facts) if isinstance(facts, TrackFacts) else facts
    path = values["path"]
    record = _n.TrackFacts(
        path=_n.fsencode(path), size=_n.integer(values["size"], "size", _n.INT64),
        mtime_ns=_n.integer(values["mtime_ns"], "mtime_ns", _n.INT64),
        format=_n.text_bytes(values.get("format") or "", "format"),
        input_rate=_n.integer(values.get("input_rate") or 0, "input_rate", _n.INT32),
        rate=_n.integer(values.get("rate") or 0, "rate", _n.INT32),
        channels=_n.integer(values.get("channels") or 0, "channels", _n.INT32),
        duration_s=float(values.get("duration_s") or 0.0),
        codec=_n.text_bytes(values.get("codec") or "", "codec"),
        bit_rate=_n.integer(values.get("bit_rate") or 0, "bit_rate", _n.INT64))
    return record, os.fsdecode(path)


class Library:
    """A fingerprint library: one SQLite file (default
    $XDG_DATA_HOME/brenn/library.sqlite), the one `brenn index` writes.
    Threads may share a Library: its calls take turns on the one database
    connection (fingerprinting a clip for match happens before, side by side)."""

    path: str
    readonly: bool

    def __init__(self, path: Optional[PathLike] = None, *,
                 module: Union[PathLike, Module, None] = None, readonly: bool = False):
        self._lock = threading.Lock()  # held through every call on the handle, and by close
        self._handle: Optional[ctypes.c_void_p] = None
        handle = ctypes.c_void_p()
        mode = _n.LIBRARY_READ if readonly else _n.LIBRARY_WRITE
        _check(_n.library_open(_n.fsencode(path) if path else None, mode, ctypes.byref(handle)),
               path)
        self._handle = handle
        self._module = module
        self.readonly = bool(readonly)
        self.path = _n.fsdecode(_n.library_path(handle))

    def close(self) -> None:
        """Closes the database (after the calls of other threads have returned);
        closing twice does nothing."""
        lock = getattr(self, "_lock", None)
        if lock is None:
            return
        with lock:
            if self._handle:
                _n.library_close(self._handle)
                self._handle = None

    def __del__(self) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        """True once close() was called (or the with block left)."""
        return not self._handle

    def __enter__(self) -> "Library":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else ("read-only" if self.readonly else "open")
        return f"<brenn.Library {self.path!r} {state}>"

    def _call(self, fn: Any, *args: Any, path: Optional[PathLike] = None) -> None:
        """fn(handle, *args) with the handle held; raises the error of a failure
        (naming path, default the library)."""
        with self._lock:
            if not self._handle:
                raise ValueError("the library is closed")
            status = fn(self._handle, *args)
        _check(status, self.path if path is None else path)

    def __len__(self) -> int:
        n = ctypes.c_uint64()
        self._call(_n.library_track_count, ctypes.byref(n))
        return n.value

    @property
    def rate(self) -> int:
        """The one rate every track is fingerprinted at (22050 Hz unless brenn index
        --rate chose another when the library was made; 0: the files' own rates,
        for a library of an older version). Clips and documents for add_document
        are fingerprinted at it."""
        rate = ctypes.c_int32()
        self._call(_n.library_rate, ctypes.byref(rate))
        return rate.value

    def add(self, paths: Union[PathLike, Iterable[PathLike]], *, jobs: Optional[int] = None,
            chunk: Optional[int] = None, resample: bool = True) -> IndexReport:
        """Does what `brenn index` does with paths (files and directories): new
        and changed files fingerprinted (jobs at once, default the number of
        cores the process may use) and stored, unchanged ones skipped, then the candidate index
        rebuilt. Returns an IndexReport: added, refreshed, skipped, and failed,
        the (path, reason) of each file that failed."""
        array, count = _n.path_array(_path_list(paths))
        o = _options(chunk, resample)
        workers = _threads(jobs, "jobs")
        m = load_module(self._module)
        handle = ctypes.c_void_p()
        self._call(_n.library_index, m._handle, array, count, workers, ctypes.byref(o),
                   ctypes.byref(handle))
        try:
            failed = tuple((_n.fsdecode(_n.index_failure_path(handle, i)),
                            _n.index_failure_reason(handle, i).decode("utf-8", "replace"))
                           for i in range(_n.index_failed(handle)))
            return IndexReport(added=_n.index_added(handle), refreshed=_n.index_refreshed(handle),
                               skipped=_n.index_skipped(handle), failed=failed)
        finally:
            _n.index_report_free(handle)

    def file_state(self, path: PathLike) -> str:
        """"new", "changed" (size or modification time differ) or "unchanged"."""
        raw = _n.fsencode(path)
        state = ctypes.c_int32()
        self._call(_n.library_file_state, raw, ctypes.byref(state), path=path)
        return ("new", "changed", "unchanged")[state.value]

    def failed_before(self, path: PathLike) -> Optional[str]:
        """The reason a file failed to fingerprint before, when it has not
        changed since (brenn index and record_failure keep these); None else."""
        raw = _n.fsencode(path)
        failed = ctypes.c_int32()
        reason = ctypes.c_char_p()
        self._call(_n.library_failed_before, raw, ctypes.byref(failed), ctypes.byref(reason), path=path)
        return (reason.value or b"").decode("utf-8", "replace") if failed.value else None

    def record_failure(self, path: PathLike, reason: str) -> None:
        """Records that a file failed to fingerprint (with its present size and
        modification time), so that a rerun passes over it while it is
        unchanged; storing the file later clears the record."""
        self._call(_n.library_record_failure, _n.fsencode(path), _n.text_bytes(reason, "reason"), path=path)

    def add_document(self, facts: Union[TrackFacts, Mapping[str, Any]],
                     document: Union[str, bytes], summary: Optional[Summary] = None) -> None:
        """Stores a track fingerprinted elsewhere: facts is Fingerprint.facts of the
        file's fingerprint (path, size, mtime_ns, format, codec, bit_rate, input_rate, channels,
        duration_s; a dict with those keys will do), document its text, which
        must be at the library's rate (fingerprint(path, rate=lib.rate); the
        rate stored is the document's). summary, describe() of that
        fingerprint where it was made, stores its answer from the audio as
        brenn index does; without it the row holds the reading of the blocks.
        Call rebuild_candidates() after a run of these."""
        record, path = _facts_record(facts)
        data = document.encode("utf-8", "surrogateescape") if isinstance(document, str) \
            else bytes(document)
        if summary is None:
            self._call(_n.library_add_document, ctypes.byref(record), data, len(data), path=path)
            return
        self._call(_n.library_add_described, ctypes.byref(record), data, len(data),
                   ctypes.byref(_summary_record(summary)), path=path)

    def add_fingerprint(self, fp: Fingerprint) -> None:
        """Stores the Fingerprint of a file (fingerprint(path, rate=lib.rate)) with
        its facts and its answer from the audio: the row brenn index stores for
        the file (add_document keeps only the reading of the blocks). Call
        rebuild_candidates() after a run of these."""
        self._call(_n.library_add_fingerprint, fp._handle, path=fp.path)

    def candidate_note(self) -> str:
        """Why the candidate index is missing or out of date ("" when it is current)."""
        with self._lock:
            if not self._handle:
                raise ValueError("the library is closed")
            return _n.library_candidate_note(self._handle).decode("utf-8", "replace")

    def rebuild_candidates(self, threads: Optional[int] = None) -> None:
        """Rebuilds the candidate index beside the database (threads at once,
        default the number of cores the process may use)."""
        self._call(_n.library_rebuild_candidates, _threads(threads, "threads"))

    def match(self, clip: FingerprintLike, limit: int = 5) -> List[Match]:
        """The tracks a clip (a Fingerprint, a document, or a file, fingerprinted
        at the library's rate) most likely comes from, best first, at most limit."""
        limit = _n.integer(limit, "limit", _n.UINT32)
        fp = _as_fingerprint(clip, self._module, self.rate)
        handle = ctypes.c_void_p()
        self._call(_n.library_match, fp._handle, limit, ctypes.byref(handle), path=fp.path)
        try:
            ambiguous = bool(_n.matches_ambiguous(handle))
            return [_match(handle, i, ambiguous and i == 0) for i in range(_n.matches_count(handle))]
        finally:
            _n.matches_free(handle)

    def tracks(self, *prefixes: PathLike) -> List[Track]:
        """Every track (brenn tracks), sorted by path, each a Track; with
        prefixes, the tracks whose absolute path starts with one of them (made
        absolute from the working folder; end one with "/" for that folder
        alone). pandas.DataFrame(lib.tracks()) is a table of them."""
        array, count = _n.path_array([os.fspath(p) for p in prefixes])
        handle = ctypes.c_void_p()
        self._call(_n.library_tracks, array, count, ctypes.byref(handle))
        try:
            return [_track(handle, i) for i in range(_n.tracks_count(handle))]
        finally:
            _n.tracks_free(handle)

    def tracks_frame(self, *prefixes: PathLike) -> Any:
        """tracks() as a pandas DataFrame, indexed_at a UTC timestamp (needs pandas)."""
        import pandas as pd  # only here: the package does not need pandas otherwise
        records = [dataclasses.asdict(t) for t in self.tracks(*prefixes)]
        frame = pd.DataFrame.from_records(records, columns=[f.name for f in dataclasses.fields(Track)])
        frame["indexed_at"] = pd.to_datetime(frame["indexed_at"], unit="s", utc=True)
        return frame

    def duplicates(self, threads: Optional[int] = None) -> List[Duplicate]:
        """Groups of files that hold the same recording, each a Duplicate: paths
        and similarity (the lowest of any two files of the group)."""
        handle = ctypes.c_void_p()
        self._call(_n.library_duplicates, _threads(threads, "threads"), ctypes.byref(handle))
        try:
            return [Duplicate(paths=tuple(_n.fsdecode(_n.groups_path(handle, g, i))
                                          for i in range(_n.groups_size(handle, g))),
                              similarity=_n.groups_similarity(handle, g))
                    for g in range(_n.groups_count(handle))]
        finally:
            _n.groups_free(handle)


def _track(handle: ctypes.c_void_p, i: int) -> Track:
    row = _n.TrackRow()
    _check(_n.tracks_get(handle, i, ctypes.byref(row)), None)
    text = (lambda raw: raw.decode("utf-8", "replace") if raw else "")
    codec = text(row.codec)
    summary = bool(row.has_summary)
    keys = text(row.keys)
    return Track(path=_n.fsdecode(row.path), size=row.size, mtime_ns=row.mtime_ns,
                 format=text(row.format), codec=codec or None,
                 lossless=bool(row.lossless) if codec else None,
                 bit_rate=row.bit_rate if row.bit_rate > 0 else None,
                 input_rate=row.input_rate, rate=row.rate, channels=row.channels,
                 duration_s=row.duration_s, blocks=row.blocks,
                 tempo_bpm=row.tempo_bpm if summary else None,
                 steady_beat=bool(row.steady_beat) if summary else None,
                 key_mode=text(row.key_mode) if summary else None,
                 key_accidentals=row.key_accidentals if summary else None,
                 keys=(keys or None) if summary else None,
                 key=(text(row.key) or _single_key(keys)) if summary else None,
                 indexed_at=row.indexed_at)


def _single_key(keys: str) -> Optional[str]:
    """The one key of a summary, None while it names two ("E minor or D minor")."""
    return keys if keys and " or " not in keys else None


def _match(handle: ctypes.c_void_p, i: int, ambiguous: bool) -> Match:
    similarity, offset = ctypes.c_double(), ctypes.c_double()
    has_runner_up = _n.matches_runner_up(handle, i, ctypes.byref(similarity), ctypes.byref(offset))
    return Match(path=_n.fsdecode(_n.matches_path(handle, i)),
                 similarity=_n.matches_similarity(handle, i),
                 offset_s=_n.matches_offset_s(handle, i),
                 match=bool(_n.matches_is_match(handle, i)),
                 offset_blocks=_n.matches_offset_blocks(handle, i),
                 overlap_blocks=_n.matches_overlap_blocks(handle, i),
                 runner_up=RunnerUp(similarity.value, offset.value) if has_runner_up else None,
                 ambiguous=ambiguous)
