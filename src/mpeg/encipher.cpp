// SPDX-License-Identifier: BSD-2-Clause
#include "mpeg/encipher.h"

namespace zeph {

template <ScanValue T>
int32_t EncipherFrames(const CipherState& state, T* values, int32_t length)
{
    EncipherVisitor visitor{state};
    return ScanFrames(values, length, visitor);
}

template <ScanValue T>
int32_t DecipherFrames(const CipherState& state, T* values, int32_t length)
{
    DecipherVisitor visitor{state};
    return ScanFrames(values, length, visitor);
}

template int32_t EncipherFrames(const CipherState&, int32_t*, int32_t);
template int32_t EncipherFrames(const CipherState&, uint8_t*, int32_t);
template int32_t DecipherFrames(const CipherState&, int32_t*, int32_t);
template int32_t DecipherFrames(const CipherState&, uint8_t*, int32_t);

}  // namespace zeph
