// SPDX-License-Identifier: BSD-2-Clause
// The scanner's uses: encipher or decipher the block regions of confirmed
// frames in place.
#pragma once

#include <cstdint>

#include "cipher/twofish.h"
#include "mpeg/scanner.h"

namespace zeph {

struct EncipherVisitor {
    const CipherState& state;
    void OnFrame(int32_t* values, const Frame& f)
    {
        EncryptBlocks(state, values + f.pos + kBlockOffset, f.shape.blocks);
    }
};

struct DecipherVisitor {
    const CipherState& state;
    void OnFrame(int32_t* values, const Frame& f)
    {
        DecryptBlocks(state, values + f.pos + kBlockOffset, f.shape.blocks);
    }
};

// The chunk call's work: the scanner with encipherment; its result.
int32_t EncipherFrames(const CipherState& state, int32_t* values, int32_t length);

// The same walk with decipherment, for the player's side.
int32_t DecipherFrames(const CipherState& state, int32_t* values, int32_t length);

}  // namespace zeph
