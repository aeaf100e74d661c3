"""ctypes bindings of libbrenn_host.so, the C interface of the brenn host library.

ctypes releases the GIL for the duration of every call into the library, so
threads fingerprint in parallel.
"""
import ctypes
import os
import sys

BLOCK_VALUES = 79

OK = 0


class Options(ctypes.Structure):
    _fields_ = [("chunk_bytes", ctypes.c_uint32), ("resample", ctypes.c_int32),
                ("rate", ctypes.c_int32)]


class Comparison(ctypes.Structure):
    _fields_ = [("similarity", ctypes.c_double), ("offset_blocks", ctypes.c_int64),
                ("offset_s", ctypes.c_double), ("overlap_blocks", ctypes.c_uint64)]


class Summary(ctypes.Structure):
    _fields_ = [("duration_s", ctypes.c_double), ("tempo_bpm", ctypes.c_double),
                ("steady_beat", ctypes.c_int32), ("key_minor", ctypes.c_int32),
                ("key_accidentals", ctypes.c_int32), ("key_mode", ctypes.c_char * 8),
                ("keys", (ctypes.c_char * 16) * 2)]


def _candidates():
    env = os.environ.get("BRENN_HOST_LIBRARY")
    if env:
        yield env
    here = os.path.dirname(os.path.abspath(__file__))
    # Installed: PREFIX/lib/python3/dist-packages/brenn -> PREFIX/lib
    for up in (os.path.join(here, "..", "..", ".."), os.path.join(here, "..", "..")):
        yield os.path.normpath(os.path.join(up, "libbrenn_host.so"))
        yield os.path.normpath(os.path.join(up, "lib", "libbrenn_host.so"))
    # In the repository: python/brenn -> build/x64
    yield os.path.normpath(os.path.join(here, "..", "..", "build", "x64", "libbrenn_host.so"))
    yield "libbrenn_host.so"


def _load():
    errors = []
    for path in _candidates():
        if os.sep in path and not os.path.exists(path):
            continue
        try:
            return ctypes.CDLL(path)
        except OSError as e:  # try the next place
            errors.append(str(e))
    raise ImportError("cannot load libbrenn_host.so (set BRENN_HOST_LIBRARY to its path): "
                      + "; ".join(errors[-2:]))


lib = _load()

_P = ctypes.c_void_p
_S = ctypes.c_char_p


def _fn(name, restype, *argtypes):
    f = getattr(lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


api_version = _fn("brenn_api_version", ctypes.c_int)
status_text = _fn("brenn_status_text", _S, ctypes.c_int)
last_error = _fn("brenn_last_error", _S)

module_load = _fn("brenn_module_load", ctypes.c_int, _S, ctypes.POINTER(_P))
module_free = _fn("brenn_module_free", None, _P)
module_path = _fn("brenn_module_path", _S, _P)
module_algorithm = _fn("brenn_module_algorithm", _S, _P)
module_version = _fn("brenn_module_version", _S, _P)

options_init = _fn("brenn_options_init", None, ctypes.POINTER(Options))
fingerprint_file = _fn("brenn_fingerprint_file", ctypes.c_int, _P, _S,
                       ctypes.POINTER(Options), ctypes.POINTER(_P))
fingerprint_pcm_s16 = _fn("brenn_fingerprint_pcm_s16", ctypes.c_int, _P, _P, ctypes.c_uint64,
                          ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(Options),
                          ctypes.POINTER(_P))
fingerprint_pcm_f32 = _fn("brenn_fingerprint_pcm_f32", ctypes.c_int, _P, _P, ctypes.c_uint64,
                          ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(Options),
                          ctypes.POINTER(_P))
decode = _fn("brenn_decode", ctypes.c_int, _S, ctypes.c_size_t, ctypes.POINTER(_P))
fingerprint_free = _fn("brenn_fingerprint_free", None, _P)
fingerprint_document = _fn("brenn_fingerprint_document", ctypes.POINTER(ctypes.c_char), _P,
                           ctypes.POINTER(ctypes.c_size_t))
fingerprint_block_count = _fn("brenn_fingerprint_block_count", ctypes.c_uint64, _P)
fingerprint_values = _fn("brenn_fingerprint_values", ctypes.POINTER(ctypes.c_float), _P)
fingerprint_sample_rate = _fn("brenn_fingerprint_sample_rate", ctypes.c_uint32, _P)
fingerprint_channels = _fn("brenn_fingerprint_channels", ctypes.c_uint32, _P)
fingerprint_duration_s = _fn("brenn_fingerprint_duration_s", ctypes.c_double, _P)
column_name = _fn("brenn_column_name", _S, ctypes.c_uint32)
block_centre_s = _fn("brenn_block_centre_s", ctypes.c_double, ctypes.c_uint64)
block_start_s = _fn("brenn_block_start_s", ctypes.c_double, ctypes.c_uint64)
compare = _fn("brenn_compare", ctypes.c_int, _P, _P, ctypes.POINTER(Comparison))
describe = _fn("brenn_describe", ctypes.c_int, _P, ctypes.POINTER(Summary))

library_open = _fn("brenn_library_open", ctypes.c_int, _S, ctypes.POINTER(_P))
library_close = _fn("brenn_library_close", None, _P)
library_add_file = _fn("brenn_library_add_file", ctypes.c_int, _P, _P, _S,
                       ctypes.POINTER(ctypes.c_int32))
library_add_fingerprint = _fn("brenn_library_add_fingerprint", ctypes.c_int, _P, _S,
                              ctypes.c_uint64, ctypes.c_int64, _P)
library_is_current = _fn("brenn_library_is_current", ctypes.c_int, _P, _S, ctypes.c_uint64,
                         ctypes.c_int64, ctypes.POINTER(ctypes.c_int32))
canonical_rate = _fn("brenn_canonical_rate", ctypes.c_int32)
library_track_count = _fn("brenn_library_track_count", ctypes.c_int, _P,
                          ctypes.POINTER(ctypes.c_uint64))
library_match = _fn("brenn_library_match", ctypes.c_int, _P, _P, ctypes.c_uint32,
                    ctypes.POINTER(_P))
matches_count = _fn("brenn_matches_count", ctypes.c_uint64, _P)
matches_path = _fn("brenn_matches_path", _S, _P, ctypes.c_uint64)
matches_similarity = _fn("brenn_matches_similarity", ctypes.c_double, _P, ctypes.c_uint64)
matches_offset_s = _fn("brenn_matches_offset_s", ctypes.c_double, _P, ctypes.c_uint64)
matches_is_match = _fn("brenn_matches_is_match", ctypes.c_int32, _P, ctypes.c_uint64)
matches_free = _fn("brenn_matches_free", None, _P)
library_duplicates = _fn("brenn_library_duplicates", ctypes.c_int, _P, ctypes.POINTER(_P))
groups_count = _fn("brenn_groups_count", ctypes.c_uint64, _P)
groups_size = _fn("brenn_groups_size", ctypes.c_uint64, _P, ctypes.c_uint64)
groups_path = _fn("brenn_groups_path", _S, _P, ctypes.c_uint64, ctypes.c_uint64)
groups_similarity = _fn("brenn_groups_similarity", ctypes.c_double, _P, ctypes.c_uint64)
groups_free = _fn("brenn_groups_free", None, _P)


def fsencode(path):
    return os.fsencode(path)
