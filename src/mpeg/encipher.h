// SPDX-License-Identifier: BSD-2-Clause
// The scanner's uses: encipher or decipher the block regions of confirmed
// frames in place, over the library's int32 values or over bytes.
#pragma once

#include <cstdint>

#include "cipher/twofish.h"
#include "mpeg/scanner.h"

namespace zeph {

struct EncipherVisitor {
    const CipherState& state;
    template <ScanValue T>
    void OnFrame(T* values, const Frame& f)
    {
        EncryptBlocks(state, values + f.pos + kBlockOffset, f.shape.blocks);
    }
};

struct DecipherVisitor {
    const CipherState& state;
    template <ScanValue T>
    void OnFrame(T* values, const Frame& f)
    {
        DecryptBlocks(state, values + f.pos + kBlockOffset, f.shape.blocks);
    }
};

// The frames' blocks gathered and enciphered or deciphered many at a time
// (EncryptBlockList): the scanner never reads a block region again once it
// has confirmed its frame, so when within the walk the regions change does
// not change what it finds. Flush before the walk's caller sees the values.
template <bool Encipher, ScanValue T>
struct GatheringVisitor {
    static constexpr int32_t kGathered = 80;
    const CipherState& state;
    T* blocks[kGathered];
    int32_t count = 0;
    void OnFrame(T* values, const Frame& f)
    {
        if (count + f.shape.blocks > kGathered) Flush();
        T* region = values + f.pos + kBlockOffset;
        for (int32_t b = 0; b < f.shape.blocks; ++b) blocks[count++] = region + kBlockValues * b;
    }
    void Flush()
    {
        if (Encipher)
            EncryptBlockList(state, blocks, count);
        else
            DecryptBlockList(state, blocks, count);
        count = 0;
    }
};

// The chunk call's work: the scanner with encipherment; its result.
template <ScanValue T>
int32_t EncipherFrames(const CipherState& state, T* values, int32_t length);

// The same walk with decipherment, for the player's side.
template <ScanValue T>
int32_t DecipherFrames(const CipherState& state, T* values, int32_t length);

extern template int32_t EncipherFrames(const CipherState&, int32_t*, int32_t);
extern template int32_t EncipherFrames(const CipherState&, uint8_t*, int32_t);
extern template int32_t DecipherFrames(const CipherState&, int32_t*, int32_t);
extern template int32_t DecipherFrames(const CipherState&, uint8_t*, int32_t);

}  // namespace zeph
