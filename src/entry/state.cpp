// SPDX-License-Identifier: BSD-2-Clause
#include "entry/state.h"

namespace zeph {

// Static storage: zero before the first call, with no load-time work.
uint8_t g_keyString[kKeyStringSize];
CipherState g_cipherState;

}  // namespace zeph
