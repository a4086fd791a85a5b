# SPDX-License-Identifier: BSD-2-Clause
"""Zeph for Python: encode, decode and inspect Zeph files, as the zeph
program does, from scripts.

Keys are given by keyword, the same four everywhere: ``kek=`` (ten hex
digits, version 2), ``kek_file=``, ``wrapped_key=`` (32 hex digits, a
WrappedKeyBlock, version 3) and ``wrapped_key_file=``; values may be str,
bytes or bytearray, files are paths. Key files are the safer choice: the
module's own copies of a key are wiped when done with, but a Python str or
bytes value stays in the interpreter's memory until it is collected.

Paths go through the program's own file layer: outputs appear complete or
not at all (a temporary file linked into place), an existing output is
refused unless ``force=True``, default output names follow the program's
rule (a.mp3 -> a.zeph -> a.mp3). Binary file objects are read and written
as they are. Failures raise subclasses of :class:`Error`, one per error
code; I/O failures are also :class:`OSError` with ``errno``.

Every call releases the GIL while it works. Encoding threads share the
library's one lock (its state is process-wide): use processes for
throughput. Decoding does not take it.
"""

import io as _io
import os as _os
import typing as _t

from . import _zeph
from ._errors import (
    AlreadyZeph,
    CutShort,
    CutShortWarning,
    Empty,
    Error,
    Inexact,
    InexactWarning,
    IOFailure,
    NotMpegAudio,
    NotZeph,
    Partial,
    PartialWarning,
    RandomSourceFailed,
    ShortHeader,
    StreamFailure,
    Unsupported,
    UnknownVersion,
    UsageError,
    WrongKey,
    WrongKeyKind,
    ZephWarning,
)

__all__ = [
    "encode", "decode", "info", "open", "wrap_key", "encoded_name", "decoded_name",
    "Encoder", "Decoder", "Error", "UsageError", "Empty", "NotMpegAudio", "NotZeph",
    "ShortHeader", "UnknownVersion", "WrongKey", "WrongKeyKind", "AlreadyZeph", "CutShort",
    "Inexact", "Unsupported", "Partial", "PartialWarning", "RandomSourceFailed", "IOFailure", "StreamFailure",
    "ZephWarning", "CutShortWarning", "InexactWarning", "HEADER_SIZE",
]

#: Bytes of the FileHeader in front of every Zeph file's stream.
HEADER_SIZE = _zeph.HEADER_SIZE


def encode(src, dst=None, *, kek=None, kek_file=None, wrapped_key=None, wrapped_key_file=None,
           force=False, allow_partial=False, allow_inexact=False):
    """Encodes the MP3 ``src`` into the Zeph file ``dst`` under one key:
    ``kek=``/``kek_file=`` (a version-2 file) or
    ``wrapped_key=``/``wrapped_key_file=`` (version 3).

    ``src`` and ``dst`` are paths or binary file objects. With paths, ``dst``
    defaults to the program's name for the output (a.mp3 -> a.zeph) and is
    returned; it is written to a temporary file and linked into place only
    when complete, and an existing file is refused unless ``force``. A
    stream whose audio would stay mostly in the clear is refused
    (:class:`Partial`, :class:`Unsupported`), or encoded with
    ``allow_partial`` and a :class:`PartialWarning` when at least one frame
    can be enciphered. Output
    that would not decode back exactly is refused (:class:`Inexact`; with
    paths, other ContentKeys are tried first, as the program does), or kept
    with ``allow_inexact`` and an :class:`InexactWarning`. Written to a file
    object, bytes are out before the check ends: on :class:`Inexact` they
    must be discarded.
    """
    return _zeph.encode(src, dst, kek=kek, kek_file=kek_file, wrapped_key=wrapped_key,
                        wrapped_key_file=wrapped_key_file, force=force, allow_partial=allow_partial,
                        allow_inexact=allow_inexact)


def decode(src, dst=None, *, kek=None, kek_file=None, wrapped_key=None, wrapped_key_file=None,
           force=False, strict=False):
    """Decodes the Zeph file ``src`` into the MP3 ``dst``.

    Paths and file objects as for :func:`encode`; a path ``dst`` defaults
    to the program's name (a.zeph -> a.mp3). A stream that ends inside a
    frame is decoded with a :class:`CutShortWarning`, or refused with
    :class:`CutShort` when ``strict``.
    """
    return _zeph.decode(src, dst, kek=kek, kek_file=kek_file, wrapped_key=wrapped_key,
                        wrapped_key_file=wrapped_key_file, force=force, strict=strict)


def info(src, *, kek=None, kek_file=None, wrapped_key=None, wrapped_key_file=None) -> dict:
    """What ``zeph info --json`` says of ``src`` (a path or a binary file
    object), as a dict: the same fields and values. The key is optional;
    given, the report says whether it is the right one."""
    return _zeph.info(src, kek=kek, kek_file=kek_file, wrapped_key=wrapped_key,
                      wrapped_key_file=wrapped_key_file)


def wrap_key(*, kek=None, kek_file=None) -> str:
    """A new WrappedKeyBlock (32 hex digits) for the key-encryption key,
    under this build's MasterKey, as ``zeph wrap-key`` makes one."""
    return _zeph.wrap_key(kek=kek, kek_file=kek_file)


def encoded_name(name: str) -> str:
    """The program's output name for encoding ``name``; "" for a name that
    already ends in .zeph."""
    return _zeph.encoded_name(name)


def decoded_name(name: str) -> str:
    """The program's output name for decoding ``name``; "" for a name
    without .zeph."""
    return _zeph.decoded_name(name)


class _Stream:
    """What Encoder and Decoder share: pieces in, bytes out, and a ``with``
    block that closes the stream (a failure inside it is not hidden by the
    close's own)."""

    def write(self, data) -> bytes:
        """Feeds ``data`` (any bytes-like object); returns output ready."""
        return self._impl.write(data)

    def close(self) -> bytes:
        """Ends the stream; returns the last output."""
        return self._impl.close()

    @property
    def closed(self) -> bool:
        return self._impl.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not self._impl.closed:
            if exc[0] is None:
                self.close()
            else:
                try:
                    self.close()
                except Error:
                    pass


class Encoder(_Stream):
    """Encodes a stream handed over in pieces: ``write(bytes)`` returns the
    Zeph bytes ready so far, ``close()`` the rest.

    ``close()`` may raise :class:`Inexact` (or another :class:`Error`) after
    bytes were returned: those bytes are then not a faithful encoding and
    must be discarded. The ContentKey lives in a wiped holder until the
    Encoder is closed or freed. Usable as a context manager.
    """

    def __init__(self, *, kek=None, kek_file=None, wrapped_key=None, wrapped_key_file=None,
                 allow_partial=False, allow_inexact=False):
        self._impl = _zeph.Encoder(kek=kek, kek_file=kek_file, wrapped_key=wrapped_key,
                                   wrapped_key_file=wrapped_key_file, allow_partial=allow_partial,
                                   allow_inexact=allow_inexact)

    def close(self) -> bytes:
        """Ends the stream; returns the last output. Raises what the whole
        stream's encode would (Empty, NotMpegAudio, Inexact, ...)."""
        return self._impl.close()


class Decoder(_Stream):
    """Decodes a Zeph stream handed over in pieces: ``write(bytes)`` returns
    the MP3 bytes ready so far, ``close()`` the rest. The FileHeader is
    checked once its 26 bytes are in (WrongKey, NotZeph, ... then). A stream
    that ends inside a frame warns (:class:`CutShortWarning`) at close, or
    raises :class:`CutShort` when ``strict``."""

    def __init__(self, *, kek=None, kek_file=None, wrapped_key=None, wrapped_key_file=None,
                 strict=False):
        self._impl = _zeph.Decoder(kek=kek, kek_file=kek_file, wrapped_key=wrapped_key,
                                   wrapped_key_file=wrapped_key_file, strict=strict)



class _DecodedFile(_io.RawIOBase):
    """The clear stream of a Zeph file, read and sought exactly.

    Reads go through the host library's seek index, as the player plugin's
    do: a seek deciphers again from the last restart point before it (one
    per 64 KiB of stream walked), never from the start, and memory stays
    bounded whatever the file's size."""

    def __init__(self, src, keys):
        super().__init__()
        if isinstance(src, (str, bytes)) or hasattr(src, "__fspath__"):
            self._file = _io.open(src, "rb")
            self._owned = True
            self.name = _os.fsdecode(src)
        else:
            self._file = src
            self._owned = False
            self.name = getattr(src, "name", "<stream>")
        try:
            start = self._file.tell()
            end = self._file.seek(0, _os.SEEK_END)
            self._file.seek(start)
            # The clear stream is the stored one less its FileHeader, byte
            # for byte (frames are deciphered in place).
            self._size = max(0, end - start - HEADER_SIZE)
            # The header and key are checked now: a wrong key fails at open.
            self._reader = _zeph._ClearReader(self._file, start, str(self.name), **keys)
        except BaseException:
            self.close()
            raise
        self._pos = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def readinto(self, b):
        if self.closed:
            raise ValueError("I/O operation on closed file")
        data = self._reader.read(self._pos, len(b))
        n = len(data)
        b[:n] = data
        self._pos += n
        return n

    def seek(self, offset, whence=_os.SEEK_SET):
        if whence == _os.SEEK_SET:
            pos = offset
        elif whence == _os.SEEK_CUR:
            pos = self._pos + offset
        elif whence == _os.SEEK_END:
            pos = self._size + offset
        else:
            raise ValueError("whence must be 0, 1 or 2")
        if pos < 0:
            raise ValueError("negative seek position %d" % pos)
        self._pos = pos
        return pos

    def tell(self):
        return self._pos

    def close(self):
        if not self.closed:
            self._reader = None  # the ContentKey is wiped with it
            if self._owned:
                self._file.close()
        super().close()


def open(src, *, kek=None, kek_file=None, wrapped_key=None, wrapped_key_file=None,
         buffer_size=_io.DEFAULT_BUFFER_SIZE) -> _io.BufferedReader:
    """The decoded MP3 of the Zeph file ``src`` (a path, or a seekable
    binary file object positioned at its header) as a readable, seekable
    binary stream, for tag readers, ``shutil.copyfileobj`` or a pipe,
    without a clear copy on disk. Every byte is the one :func:`decode`
    writes at that offset; seeks go through the host library's seek index,
    as the player plugin's do. Raises what :func:`decode` would for a wrong
    key or a file that is not Zeph; a stream cut inside its last frame warns
    (:class:`CutShortWarning`) when its end is read."""
    keys = dict(kek=kek, kek_file=kek_file, wrapped_key=wrapped_key, wrapped_key_file=wrapped_key_file)
    return _io.BufferedReader(_DecodedFile(src, keys), buffer_size)
