// SPDX-License-Identifier: BSD-2-Clause
// The library's process-wide state: the current key string and the keyed
// cipher. Both are zero at load, never cleared, and kept between calls.
#pragma once

#include <cstdint>

#include "cipher/twofish.h"

namespace zeph {

extern uint8_t g_keyString[kKeyStringSize];
extern CipherState g_cipherState;

}  // namespace zeph
