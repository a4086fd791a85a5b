# SPDX-License-Identifier: BSD-2-Clause
"""The exceptions and warnings of zeph: one class per error code of the
host library, each carrying the message the zeph program prints."""


class Error(Exception):
    """Any failure of zeph; ``message`` is the program's text."""

    @property
    def message(self) -> str:
        return str(self)


class UsageError(Error, ValueError):
    """A request that cannot work as given: a malformed key, two keys, a
    name with no output name (the program's exit status 2)."""


class Empty(Error):
    """An input with no bytes at all."""


class NotMpegAudio(Error):
    """Nothing the format enciphers was found in the input."""


class NotZeph(Error):
    """No Zeph FileHeader where one must be."""


class ShortHeader(Error):
    """The input ends inside the 26-byte FileHeader."""


class UnknownVersion(Error):
    """A FileHeader of a version this library does not know."""


class WrongKey(Error):
    """The key is of the right kind but does not open the KeyBlock."""


class WrongKeyKind(Error):
    """A key-encryption key for a version-3 file, or a WrappedKeyBlock for
    a version-2 one."""


class AlreadyZeph(Error):
    """A Zeph file given to be encoded again."""


class CutShort(Error):
    """A stream that ends inside a frame, with strict=True."""


class Inexact(Error):
    """Output that would not decode back exactly. Bytes already handed out
    (to a file object, or returned by an Encoder) must be discarded."""


class Unsupported(Error):
    """MPEG audio of a kind the format does not encipher (Layer II, free
    format bit rate)."""


class Partial(Error):
    """MPEG audio of which too few frames could be enciphered: the audio
    would stay mostly in the clear (encoded anyway with allow_partial=True
    when at least one frame can be)."""


class StreamFailure(Error):
    """Any other stream that cannot be handled."""


class _SystemFailure(Error, OSError):
    """A failure of the system; ``errno`` is set where the system gave one."""

    def __str__(self) -> str:
        return self.strerror if self.errno is not None else Exception.__str__(self)


class IOFailure(_SystemFailure):
    """A file or the system refused: open, read, write, a name that may not
    be used. An OSError with ``errno`` where the system said why."""


class RandomSourceFailed(_SystemFailure):
    """The system's random source failed."""


class ZephWarning(UserWarning):
    """What the program says as a warning."""


class CutShortWarning(ZephWarning):
    """A stream decoded that ends inside its last frame (that frame may not
    be restored); an exception (CutShort) with strict=True."""


class PartialWarning(ZephWarning):
    """A stream encoded with allow_partial=True of which some audio stays
    in the clear."""


class InexactWarning(ZephWarning):
    """Output kept with allow_inexact=True that will not decode back
    exactly."""
