"""ctypes bindings of libbrenn_host.so, the C interface of the brenn host library
(capi/brenn_host.h documents every call).

ctypes.CDLL releases the GIL for the duration of every call into the library,
so threads fingerprint in parallel.
"""
import ctypes
import operator
import os

BLOCK_VALUES = 79

OK = 0
E_ARGUMENT, E_MODULE, E_IO, E_AUDIO, E_TOO_SHORT, E_DOCUMENT, E_DATABASE, E_MEMORY, \
    E_INTERNAL = range(1, 10)
LIBRARY_READ, LIBRARY_WRITE = 0, 1
FILE_NEW, FILE_CHANGED, FILE_UNCHANGED = 0, 1, 2


class Options(ctypes.Structure):
    _fields_ = [("chunk_bytes", ctypes.c_uint32), ("resample", ctypes.c_int32),
                ("rate", ctypes.c_int32)]


class TrackFacts(ctypes.Structure):
    _fields_ = [("path", ctypes.c_char_p), ("size", ctypes.c_int64),
                ("mtime_ns", ctypes.c_int64), ("format", ctypes.c_char_p),
                ("input_rate", ctypes.c_int32), ("rate", ctypes.c_int32),
                ("channels", ctypes.c_int32), ("duration_s", ctypes.c_double),
                ("clipped_samples", ctypes.c_uint64), ("codec", ctypes.c_char_p),
                ("bit_rate", ctypes.c_int64)]


class TrackRow(ctypes.Structure):
    _fields_ = [("path", ctypes.c_char_p), ("size", ctypes.c_int64),
                ("mtime_ns", ctypes.c_int64), ("format", ctypes.c_char_p),
                ("codec", ctypes.c_char_p), ("lossless", ctypes.c_int32),
                ("bit_rate", ctypes.c_int64), ("input_rate", ctypes.c_int32),
                ("rate", ctypes.c_int32), ("channels", ctypes.c_int32),
                ("duration_s", ctypes.c_double), ("blocks", ctypes.c_uint64),
                ("has_summary", ctypes.c_int32), ("tempo_bpm", ctypes.c_double),
                ("steady_beat", ctypes.c_int32), ("key_mode", ctypes.c_char_p),
                ("key_accidentals", ctypes.c_int32), ("keys", ctypes.c_char_p),
                ("indexed_at", ctypes.c_int64), ("key", ctypes.c_char_p),
                ("camelot", ctypes.c_char_p), ("open_key", ctypes.c_char_p),
                ("source", ctypes.c_char_p)]


class Comparison(ctypes.Structure):
    _fields_ = [("similarity", ctypes.c_double), ("offset_blocks", ctypes.c_int64),
                ("offset_s", ctypes.c_double), ("overlap_blocks", ctypes.c_uint64)]


class Summary(ctypes.Structure):
    _fields_ = [("duration_s", ctypes.c_double), ("tempo_bpm", ctypes.c_double),
                ("steady_beat", ctypes.c_int32), ("key_accidentals", ctypes.c_int32),
                ("key_mode", ctypes.c_char * 8), ("key_count", ctypes.c_int32),
                ("keys", (ctypes.c_char * 16) * 2), ("blocks", ctypes.c_uint64),
                ("blocks_used", ctypes.c_uint64), ("from_audio", ctypes.c_int32),
                ("source", ctypes.c_char * 16), ("key", ctypes.c_char * 16),
                ("camelot", ctypes.c_char * 4), ("open_key", ctypes.c_char * 4),
                ("tempo_confidence", ctypes.c_double), ("key_confidence", ctypes.c_double),
                ("beat_count", ctypes.c_uint64)]


def _candidates():
    env = os.environ.get("BRENN_HOST_LIBRARY")
    if env:
        yield env
        return
    here = os.path.dirname(os.path.abspath(__file__))
    # pip install python/: the build's libraries copied into the package.
    yield os.path.join(here, "libbrenn_host.so")
    # make install: PREFIX/lib/python3.X/site-packages/brenn (or dist-packages)
    # beside PREFIX/lib/libbrenn_host.so.
    yield os.path.normpath(os.path.join(here, "..", "..", "..", "libbrenn_host.so"))
    # In the repository: python/brenn, the library in build/x64.
    yield os.path.normpath(os.path.join(here, "..", "..", "build", "x64", "libbrenn_host.so"))
    yield "libbrenn_host.so"  # the dynamic linker's search path


def _load():
    errors = []
    for path in _candidates():
        if os.sep in path and not os.path.exists(path):
            errors.append(f"{path}: not there")
            continue
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            errors.append(str(e))
    raise ImportError("cannot load libbrenn_host.so (build it with make, or set BRENN_HOST_LIBRARY "
                      "to its path): " + "; ".join(errors))


lib = _load()

# The C interface this package is written against (BRENN_HOST_API_VERSION).
API_VERSION = 3


def _check_version():
    f = lib.brenn_api_version
    f.restype, f.argtypes = ctypes.c_int, []
    found = f()
    if found != API_VERSION:
        raise ImportError(f"{lib._name} offers version {found} of the brenn C interface; this package "
                          f"needs version {API_VERSION} (rebuild it with make, or set "
                          f"BRENN_HOST_LIBRARY to a matching libbrenn_host.so)")


_check_version()

_P = ctypes.c_void_p
_S = ctypes.c_char_p
_PP = ctypes.POINTER(_P)
_U64 = ctypes.c_uint64
_D = ctypes.POINTER(ctypes.c_double)


def _fn(name, restype, *argtypes):
    f = getattr(lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


_int = ctypes.c_int
api_version = _fn("brenn_api_version", _int)
status_text = _fn("brenn_status_text", _S, _int)
last_error = _fn("brenn_last_error", _S)

module_load = _fn("brenn_module_load", _int, _S, _PP)
module_free = _fn("brenn_module_free", None, _P)
module_path = _fn("brenn_module_path", _S, _P)
module_algorithm = _fn("brenn_module_algorithm", _S, _P)
module_version = _fn("brenn_module_version", _S, _P)

options_init = _fn("brenn_options_init", None, ctypes.POINTER(Options))
fingerprint_file = _fn("brenn_fingerprint_file", _int, _P, _S, ctypes.POINTER(Options), _PP)
fingerprint_pcm_s16 = _fn("brenn_fingerprint_pcm_s16", _int, _P, _P, _U64, ctypes.c_uint32,
                          ctypes.c_uint32, ctypes.POINTER(Options), _PP)
fingerprint_pcm_f32 = _fn("brenn_fingerprint_pcm_f32", _int, _P, _P, _U64, ctypes.c_uint32,
                          ctypes.c_uint32, ctypes.POINTER(Options), _PP)
decode = _fn("brenn_decode", _int, _S, ctypes.c_size_t, _PP)
fingerprint_free = _fn("brenn_fingerprint_free", None, _P)
fingerprint_document = _fn("brenn_fingerprint_document", ctypes.POINTER(ctypes.c_char), _P,
                           ctypes.POINTER(ctypes.c_size_t))
fingerprint_block_count = _fn("brenn_fingerprint_block_count", _U64, _P)
fingerprint_values = _fn("brenn_fingerprint_values", ctypes.POINTER(ctypes.c_float), _P)
fingerprint_sample_rate = _fn("brenn_fingerprint_sample_rate", ctypes.c_uint32, _P)
fingerprint_channels = _fn("brenn_fingerprint_channels", ctypes.c_uint32, _P)
fingerprint_duration_s = _fn("brenn_fingerprint_duration_s", ctypes.c_double, _P)
fingerprint_facts = _fn("brenn_fingerprint_facts", _int, _P, ctypes.POINTER(TrackFacts))
collect_inputs = _fn("brenn_collect_inputs", _int, ctypes.POINTER(_S), ctypes.c_size_t, _PP)
paths_count = _fn("brenn_paths_count", _U64, _P)
paths_get = _fn("brenn_paths_get", _S, _P, _U64)
paths_free = _fn("brenn_paths_free", None, _P)
column_name = _fn("brenn_column_name", _S, ctypes.c_uint32)
block_centre_s = _fn("brenn_block_centre_s", ctypes.c_double, _U64)
block_start_s = _fn("brenn_block_start_s", ctypes.c_double, _U64)
compare = _fn("brenn_compare", _int, _P, _P, ctypes.POINTER(Comparison))
describe = _fn("brenn_describe", _int, _P, ctypes.POINTER(Summary))
fingerprint_beats = _fn("brenn_fingerprint_beats", ctypes.POINTER(ctypes.c_double), _P,
                        ctypes.POINTER(_U64))

library_open = _fn("brenn_library_open", _int, _S, _int, _PP)
library_close = _fn("brenn_library_close", None, _P)
library_path = _fn("brenn_library_path", _S, _P)
library_rate = _fn("brenn_library_rate", _int, _P, ctypes.POINTER(ctypes.c_int32))
library_track_count = _fn("brenn_library_track_count", _int, _P, ctypes.POINTER(_U64))
library_index = _fn("brenn_library_index", _int, _P, _P, ctypes.POINTER(_S), ctypes.c_size_t,
                    ctypes.c_uint32, ctypes.POINTER(Options), _PP)
index_added = _fn("brenn_index_added", _U64, _P)
index_refreshed = _fn("brenn_index_refreshed", _U64, _P)
index_skipped = _fn("brenn_index_skipped", _U64, _P)
index_failed = _fn("brenn_index_failed", _U64, _P)
index_failure_path = _fn("brenn_index_failure_path", _S, _P, _U64)
index_failure_reason = _fn("brenn_index_failure_reason", _S, _P, _U64)
index_report_free = _fn("brenn_index_report_free", None, _P)
library_file_state = _fn("brenn_library_file_state", _int, _P, _S, ctypes.POINTER(ctypes.c_int32))
library_failed_before = _fn("brenn_library_failed_before", _int, _P, _S, ctypes.POINTER(ctypes.c_int32),
                            ctypes.POINTER(ctypes.c_char_p))
library_record_failure = _fn("brenn_library_record_failure", _int, _P, _S, _S)
library_add_fingerprint = _fn("brenn_library_add_fingerprint", _int, _P, _P)
library_add_document = _fn("brenn_library_add_document", _int, _P, ctypes.POINTER(TrackFacts),
                           _S, ctypes.c_size_t)
library_add_described = _fn("brenn_library_add_described", _int, _P, ctypes.POINTER(TrackFacts),
                            _S, ctypes.c_size_t, ctypes.POINTER(Summary))
library_candidate_note = _fn("brenn_library_candidate_note", _S, _P)
library_rebuild_candidates = _fn("brenn_library_rebuild_candidates", _int, _P, ctypes.c_uint32)
library_match = _fn("brenn_library_match", _int, _P, _P, ctypes.c_uint32, _PP)
matches_count = _fn("brenn_matches_count", _U64, _P)
matches_path = _fn("brenn_matches_path", _S, _P, _U64)
matches_similarity = _fn("brenn_matches_similarity", ctypes.c_double, _P, _U64)
matches_offset_s = _fn("brenn_matches_offset_s", ctypes.c_double, _P, _U64)
matches_offset_blocks = _fn("brenn_matches_offset_blocks", ctypes.c_int64, _P, _U64)
matches_overlap_blocks = _fn("brenn_matches_overlap_blocks", _U64, _P, _U64)
matches_is_match = _fn("brenn_matches_is_match", ctypes.c_int32, _P, _U64)
matches_runner_up = _fn("brenn_matches_runner_up", ctypes.c_int32, _P, _U64, _D, _D)
matches_ambiguous = _fn("brenn_matches_ambiguous", ctypes.c_int32, _P)
matches_free = _fn("brenn_matches_free", None, _P)
library_duplicates = _fn("brenn_library_duplicates", _int, _P, ctypes.c_uint32, _PP)
groups_count = _fn("brenn_groups_count", _U64, _P)
groups_size = _fn("brenn_groups_size", _U64, _P, _U64)
groups_path = _fn("brenn_groups_path", _S, _P, _U64, _U64)
groups_similarity = _fn("brenn_groups_similarity", ctypes.c_double, _P, _U64)
groups_free = _fn("brenn_groups_free", None, _P)
library_tracks = _fn("brenn_library_tracks", _int, _P, ctypes.POINTER(_S), ctypes.c_size_t, _PP)
tracks_count = _fn("brenn_tracks_count", _U64, _P)
tracks_get = _fn("brenn_tracks_get", _int, _P, _U64, ctypes.POINTER(TrackRow))
tracks_free = _fn("brenn_tracks_free", None, _P)


# The ranges of the C types that integers cross the interface in: ctypes
# would otherwise keep the low bits of a larger number without a word.
UINT32 = (0, 2**32 - 1)
INT32 = (-2**31, 2**31 - 1)
INT64 = (-2**63, 2**63 - 1)


def fsencode(path):
    """The bytes of a path for a char* argument; a NUL inside would end the C
    string early and name another file, so it is refused."""
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError(f"a path holds a NUL character: {os.fsdecode(raw)!r}")
    return raw


def fsdecode(raw):
    return os.fsdecode(raw) if raw is not None else None


def text_bytes(text, what):
    """UTF-8 bytes of a string for a char* argument (no NUL inside)."""
    raw = str(text).encode("utf-8", "surrogateescape")
    if b"\0" in raw:
        raise ValueError(f"{what} holds a NUL character: {text!r}")
    return raw


def integer(value, what, limits):
    """value as an int within limits (a (low, high) pair of the C type): ints,
    numpy integers and whole floats are taken, anything else refused."""
    if isinstance(value, float):
        if not value.is_integer():
            raise ValueError(f"{what} must be a whole number, not {value!r}")
        value = int(value)
    else:
        value = operator.index(value)  # TypeError for what is not an integer
    low, high = limits
    if not low <= value <= high:
        raise ValueError(f"{what} must be in {low}..{high}, not {value}")
    return value


def path_array(paths):
    """A C array of the encoded paths (keep the result alive during the call)."""
    encoded = [fsencode(p) for p in paths]
    return (_S * max(len(encoded), 1))(*encoded), len(encoded)
