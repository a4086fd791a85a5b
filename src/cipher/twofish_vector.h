// SPDX-License-Identifier: BSD-2-Clause
// Twofish over sixteen blocks of bytes side by side in 256-bit vectors.
// The g function is taken apart into the 4-bit tables q0 and q1 are built
// from, looked up with vector byte shuffles: each shuffle looks up 32 bytes
// at once, where the table form loads a word per byte.
#pragma once

#include <cstdint>

#include "cipher/twofish.h"

namespace zeph {

// Whether this build and this processor run the vector form.
bool VectorBlocksAvailable();

// Fills state.nibbles from the key's S words (S0 entering g first).
void MakeNibbleKeyTables(uint32_t s0, uint32_t s1, NibbleKeyTables& tables);

// Sixteen blocks at the given addresses, in place, exactly as the blocks
// calls on bytes or on the library's values; only where
// VectorBlocksAvailable().
void EncryptSixteen(const CipherState& state, uint8_t* const blocks[16]);
void EncryptSixteen(const CipherState& state, int32_t* const blocks[16]);
void DecryptSixteen(const CipherState& state, uint8_t* const blocks[16]);
void DecryptSixteen(const CipherState& state, int32_t* const blocks[16]);

}  // namespace zeph
