// SPDX-License-Identifier: BSD-2-Clause
#include "mpeg/encipher.h"

namespace zeph {

int32_t EncipherFrames(const CipherState& state, int32_t* values, int32_t length)
{
    EncipherVisitor visitor{state};
    return ScanFrames(values, length, visitor);
}

int32_t DecipherFrames(const CipherState& state, int32_t* values, int32_t length)
{
    DecipherVisitor visitor{state};
    // Finds the frames EncipherFrames changed: headers lie outside the block regions, and
    // enciphered values remain bytes, so the walk decides alike.
    return ScanFrames(values, length, visitor);
}

}  // namespace zeph
