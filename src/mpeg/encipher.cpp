// SPDX-License-Identifier: BSD-2-Clause
#include "mpeg/encipher.h"

#include <type_traits>

namespace zeph {

template <ScanValue T>
int32_t EncipherFrames(const CipherState& state, T* values, int32_t length)
{
    if constexpr (std::is_same_v<T, uint8_t>) {
        GatheringVisitor<true> visitor{state, {}, 0};
        const int32_t result = ScanFrames(values, length, visitor);
        visitor.Flush();
        return result;
    } else {
        EncipherVisitor visitor{state};
        return ScanFrames(values, length, visitor);
    }
}

template <ScanValue T>
int32_t DecipherFrames(const CipherState& state, T* values, int32_t length)
{
    if constexpr (std::is_same_v<T, uint8_t>) {
        GatheringVisitor<false> visitor{state, {}, 0};
        const int32_t result = ScanFrames(values, length, visitor);
        visitor.Flush();
        return result;
    } else {
        DecipherVisitor visitor{state};
        return ScanFrames(values, length, visitor);
    }
}

template int32_t EncipherFrames(const CipherState&, int32_t*, int32_t);
template int32_t EncipherFrames(const CipherState&, uint8_t*, int32_t);
template int32_t DecipherFrames(const CipherState&, int32_t*, int32_t);
template int32_t DecipherFrames(const CipherState&, uint8_t*, int32_t);

}  // namespace zeph
