// SPDX-License-Identifier: BSD-2-Clause
// The host's failures: a code from a closed list with the message that says
// it. Front ends decide on the code (the program's exit status, the web
// page's text, a binding's exception class), never on the message's words.
#pragma once

#include <stdexcept>
#include <string>

namespace zeph::host {

enum class ErrorCode {
    Usage,         // a request that cannot work as given (a malformed key, a bad option)
    Empty,         // an input with no bytes at all
    NotMpegAudio,  // nothing the format enciphers was found
    NotZeph,       // no Zeph FileHeader where one must be
    ShortHeader,   // cut inside the 26-byte FileHeader
    UnknownVersion,
    WrongKey,      // the key is of the right kind but does not open the KeyBlock
    WrongKeyKind,  // a KEK for a version-3 file, or a WrappedKeyBlock for version 2
    AlreadyZeph,   // a Zeph file given to be encoded again
    CutShort,      // a stream that ends inside a frame (a failure only when asked for)
    Inexact,       // output that would not decode back exactly
    Unsupported,   // MPEG audio of a kind the format does not encipher (Layer II, free format)
    Partial,       // MPEG audio of which too few frames could be enciphered
    Random,        // the system's random source failed
    Io,            // a file or the system refused (open, read, write, a name that may not be used)
    Stream,        // any other stream that cannot be handled
};

// The name front ends see for a code (the web page's "error" field).
const char* ErrorName(ErrorCode code);

class Error : public std::runtime_error {
public:
    Error(ErrorCode code, const std::string& what) : std::runtime_error(what), code_(code) {}
    ErrorCode code() const { return code_; }

private:
    ErrorCode code_;
};

// A request that cannot work; the program's exit status 2.
class UsageError : public Error {
public:
    explicit UsageError(const std::string& what) : Error(ErrorCode::Usage, what) {}
};

// A stream that cannot be handled: encoded, decoded or inspected.
class StreamError : public Error {
public:
    explicit StreamError(const std::string& what, ErrorCode code = ErrorCode::Stream) : Error(code, what) {}
};

}  // namespace zeph::host
