// SPDX-License-Identifier: BSD-2-Clause
#include "mpeg/encipher.h"

namespace zeph {

template <ScanValue T>
int32_t EncipherFrames(const CipherState& state, T* values, int32_t length)
{
    GatheringVisitor<true, T> visitor{state, {}, 0};
    const int32_t result = ScanFrames(values, length, visitor);
    visitor.Flush();
    return result;
}

template <ScanValue T>
int32_t DecipherFrames(const CipherState& state, T* values, int32_t length)
{
    GatheringVisitor<false, T> visitor{state, {}, 0};
    const int32_t result = ScanFrames(values, length, visitor);
    visitor.Flush();
    return result;
}

template int32_t EncipherFrames(const CipherState&, int32_t*, int32_t);
template int32_t EncipherFrames(const CipherState&, uint8_t*, int32_t);
template int32_t DecipherFrames(const CipherState&, int32_t*, int32_t);
template int32_t DecipherFrames(const CipherState&, uint8_t*, int32_t);

}  // namespace zeph
