"""The results of calls: small frozen records, one per kind of answer.

Older versions of the package returned dicts and named tuples for some of
them; those records still answer record["field"] (the former dicts) or
unpack and index like the tuple they replace (the former named tuples)."""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any, ClassVar, Iterator, Optional, Tuple


class _Keyed:
    """record["field"] and record.get("field"), as the dict it replaces answered."""

    def __getitem__(self, key: str) -> Any:
        if isinstance(key, str) and key in self._names():
            return getattr(self, key)
        raise KeyError(key)

    def get(self, key: str, default: Any = None) -> Any:
        return getattr(self, key) if isinstance(key, str) and key in self._names() else default

    @classmethod
    def _names(cls) -> Tuple[str, ...]:
        return tuple(f.name for f in dataclasses.fields(cls))


class _Tupled:
    """Unpacking, len and indexing over the fields of the tuple it replaces."""

    _tuple_fields: ClassVar[Tuple[str, ...]]

    def __iter__(self) -> Iterator[Any]:
        return iter(tuple(getattr(self, f) for f in self._tuple_fields))

    def __len__(self) -> int:
        return len(self._tuple_fields)

    def __getitem__(self, index: int) -> Any:
        return tuple(getattr(self, f) for f in self._tuple_fields)[index]


@dataclass(frozen=True)
class TrackFacts(_Keyed):
    """What a file fingerprint knows of its file, as a library stores it (for a
    document or a PCM buffer, path is "" and size and mtime_ns are 0)."""

    path: str
    size: int
    mtime_ns: int
    format: str = ""
    input_rate: int = 0
    rate: int = 0
    channels: int = 0
    duration_s: float = 0.0
    clipped_samples: int = 0
    codec: str = ""
    bit_rate: int = 0


@dataclass(frozen=True)
class Comparison(_Tupled):
    """How alike two fingerprints are (the measure of brenn compare): block j of
    the second pairs with block j + offset_blocks of the first."""

    similarity: float
    offset_blocks: int
    offset_s: float
    overlap_blocks: int

    _tuple_fields: ClassVar[Tuple[str, ...]] = ("similarity", "offset_blocks", "offset_s",
                                                "overlap_blocks")


@dataclass(frozen=True)
class RunnerUp:
    """The best other offset of a matched track (at least two blocks away)."""

    similarity: float
    offset_s: float


@dataclass(frozen=True)
class Match(_Tupled):
    """A track a clip may come from. The clip starts offset_s seconds
    (offset_blocks blocks) into the track; the similarity rests on
    overlap_blocks block pairs; match: it reaches the library's threshold.
    ambiguous is set on the best match of an answer when a runner-up (another
    track, or another offset of the best one) scores close to it, and is False
    on the others. Unpacks as (path, similarity, offset_s, match), the tuple of
    older versions."""

    path: str
    similarity: float
    offset_s: float
    match: bool
    offset_blocks: int = 0
    overlap_blocks: int = 0
    runner_up: Optional[RunnerUp] = None
    ambiguous: bool = False

    _tuple_fields: ClassVar[Tuple[str, ...]] = ("path", "similarity", "offset_s", "match")


@dataclass(frozen=True)
class Summary(_Keyed):
    """The per-track answer of brenn describe. source is "audio" for a
    fingerprint made from audio (tempo and key measured from the audio) and
    "fingerprint" for a document (read off its blocks). tempo_bpm is 0 when
    there is no tempo; key is one name ("A minor", "F♯ major") or None for no
    key, with its camelot ("8A") and open_key ("1m") codes; key_mode is
    "major", "minor" or "" (unknown), keys the keys the mode and the
    accidentals (-1: unknown) leave possible (the key alone from the audio);
    the confidences are 0..1 (None from the fingerprint); beats_s are the beat
    times of a steady beat in audio; blocks_used leaves out the warm-up
    blocks."""

    file: Optional[str]
    duration_s: float
    tempo_bpm: float
    steady_beat: bool
    key_mode: str
    key_accidentals: int
    keys: Tuple[str, ...]
    blocks: int
    blocks_used: int = 0
    source: str = "fingerprint"
    key: Optional[str] = None
    camelot: Optional[str] = None
    open_key: Optional[str] = None
    tempo_confidence: Optional[float] = None
    key_confidence: Optional[float] = None
    beats_s: Tuple[float, ...] = ()


@dataclass(frozen=True)
class Duplicate(_Keyed):
    """Files of a library that hold the same recording, sorted; similarity is
    the lowest of any two of them."""

    paths: Tuple[str, ...]
    similarity: float


@dataclass(frozen=True)
class IndexReport(_Keyed):
    """What Library.add did: files added, refreshed (changed since they were
    stored) and skipped (unchanged), and the (path, reason) of each failure."""

    added: int
    refreshed: int
    skipped: int
    failed: Tuple[Tuple[str, str], ...]


@dataclass(frozen=True)
class Track(_Keyed):
    """A track as a library stores it (brenn tracks): its file's facts (path,
    size, mtime_ns, format, codec, lossless, bit_rate in bits/s, input_rate,
    the file's, and rate, the one analysed, channels, duration_s), the blocks,
    the summary of brenn describe (tempo_bpm and the key fields are None when
    its blocks held neither; key is the one key, None while keys names two)
    and indexed_at, seconds since 1970. codec, lossless and bit_rate are None
    where the library does not know them (a track stored by an older version).
    A list of these is a pandas DataFrame's records as it is."""

    path: str
    size: int
    mtime_ns: int
    format: str
    codec: Optional[str]
    lossless: Optional[bool]
    bit_rate: Optional[int]
    input_rate: int
    rate: int
    channels: int
    duration_s: float
    blocks: int
    tempo_bpm: Optional[float]
    steady_beat: Optional[bool]
    key_mode: Optional[str]
    key_accidentals: Optional[int]
    keys: Optional[str]
    key: Optional[str]
    indexed_at: int
