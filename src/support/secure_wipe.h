// SPDX-License-Identifier: BSD-2-Clause
// Clearing secrets: key strings, key schedules, random draws.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeph {

// Clears `size` bytes at `p` through a volatile pointer, so that the
// compiler cannot drop the stores as dead.
inline void SecureWipe(void* p, size_t size)
{
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    while (size-- > 0) *b++ = 0;
}

}  // namespace zeph
