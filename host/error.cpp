// SPDX-License-Identifier: BSD-2-Clause
#include "error.h"

namespace zeph::host {

// Turns an ErrorCode into the fixed string front ends see. The strings are literals, so the caller
// never frees them, and they need not follow the enumerator's name: NotMpegAudio gives "noFrames".
const char* ErrorName(ErrorCode code)
{
    switch (code) {
        case ErrorCode::Usage:
            return "usage";
        case ErrorCode::Empty:
            return "empty";
        case ErrorCode::NotMpegAudio:
            return "noFrames";
        case ErrorCode::NotZeph:
            return "notZeph";
        case ErrorCode::ShortHeader:
            return "shortHeader";
        case ErrorCode::UnknownVersion:
            return "unknownVersion";
        case ErrorCode::WrongKey:
            return "wrongKey";
        case ErrorCode::WrongKeyKind:
            return "wrongKeyKind";
        case ErrorCode::AlreadyZeph:
            return "alreadyZeph";
        case ErrorCode::CutShort:
            return "cutShort";
        case ErrorCode::Inexact:
            return "inexact";
        case ErrorCode::Unsupported:
            return "unsupported";
        case ErrorCode::Partial:
            return "partial";
        case ErrorCode::Random:
            return "random";
        case ErrorCode::Io:
            return "io";
        case ErrorCode::Stream:
            return "stream";
    }
    // Reached only by a value that is none of the enumerators, as a cast can make. The switch has
    // no default, so a compiler can warn when a new code lacks its case.
    return "stream";
}

}  // namespace zeph::host
