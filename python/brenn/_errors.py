"""The exceptions of failed calls: one class per status of the C interface,
with the built-in exception Python code already catches mixed in where it fits
(ValueError for arguments and documents, OSError for files, FileNotFoundError
where a file or a library is missing)."""
from __future__ import annotations

import errno
import os
from typing import Dict, NoReturn, Optional, Type

from . import _native as _n


class Error(Exception):
    """A failed call. .code is the library's status (brenn._native.E_*), .path the
    file concerned (None for buffers and documents), .reason the message without it."""

    code: Optional[int]
    path: Optional[str]
    reason: str

    def __init__(self, message: str, code: Optional[int] = None, path: Optional[str] = None):
        super().__init__(message)
        self.code = code
        self.path = path
        prefix = f"{path}: " if path is not None else None
        self.reason = message[len(prefix):] if prefix and message.startswith(prefix) else message

    def __str__(self) -> str:  # the message as the library wrote it, for the OSError kinds too
        return str(self.args[0]) if self.args else ""

    def __reduce__(self):  # pickles with its code and path (results cross process boundaries)
        return (type(self), (str(self), self.code, self.path))


class ArgumentError(Error, ValueError):
    """An argument the library refuses (a rate it does not take, an empty clip)."""


class ModuleError(Error):
    """The module cannot be loaded, or it failed."""


class FileError(Error, OSError):
    """A file cannot be read or written (.filename is the file, .strerror the reason)."""

    def __init__(self, message: str, code: Optional[int] = None, path: Optional[str] = None):
        super().__init__(message, code, path)
        self.filename = path
        self.strerror = self.reason


class MissingFileError(FileError, FileNotFoundError):
    """The file is not there."""

    def __init__(self, message: str, code: Optional[int] = None, path: Optional[str] = None):
        super().__init__(message, code, path)
        self.errno = errno.ENOENT


class AudioError(Error):
    """Not audio, truncated, or a format that cannot be used."""


class TooShortError(AudioError):
    """The audio is too short for one feature block."""


class DocumentError(Error, ValueError):
    """Not a well-formed fingerprint document."""


class DatabaseError(Error):
    """The library database is unusable (not a library, newer, damaged)."""


class MissingLibraryError(DatabaseError, FileNotFoundError):
    """A library opened for reading that does not exist yet."""

    def __init__(self, message: str, code: Optional[int] = None, path: Optional[str] = None):
        super().__init__(message, code, path)
        self.errno = errno.ENOENT
        self.filename = path


class OutOfMemoryError(Error, MemoryError):
    """The library ran out of memory."""


class InternalError(Error):
    """Anything else; the message says what."""


_BY_STATUS: Dict[int, Type[Error]] = {
    _n.E_ARGUMENT: ArgumentError, _n.E_MODULE: ModuleError, _n.E_IO: FileError,
    _n.E_AUDIO: AudioError, _n.E_TOO_SHORT: TooShortError, _n.E_DOCUMENT: DocumentError,
    _n.E_DATABASE: DatabaseError, _n.E_MEMORY: OutOfMemoryError, _n.E_INTERNAL: InternalError,
}
# The wordings of the library for a file or a library that is not there.
_MISSING_WORDS = ("no such file", "no library here")
_MISSING: Dict[Type[Error], Type[Error]] = {FileError: MissingFileError,
                                            DatabaseError: MissingLibraryError}


def error_class(code: int, message: str) -> Type[Error]:
    """The exception class of a status and its message."""
    cls = _BY_STATUS.get(code, Error)
    if cls in _MISSING and any(w in message.lower() for w in _MISSING_WORDS):
        cls = _MISSING[cls]
    return cls


def check(status: int, path: "Optional[os.PathLike | str | bytes]" = None) -> None:
    """Raises the error of a failed call (status is not OK) with this thread's message."""
    if status != _n.OK:
        fail(status, path)


def fail(status: int, path: "Optional[os.PathLike | str | bytes]" = None) -> NoReturn:
    raw = _n.last_error() or b""
    message = os.fsdecode(raw) if raw else _n.status_text(status).decode()
    name = os.fsdecode(path) if path is not None else None
    raise error_class(status, message)(message, status, name)
