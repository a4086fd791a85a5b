// SPDX-License-Identifier: BSD-2-Clause
// The system's cryptographic random source.
#include "header/header.h"

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>

#include <cerrno>
#endif

namespace zeph {

bool SystemRandom(uint8_t* out, size_t size)
{
#if defined(_WIN32)
    // An NTSTATUS is negative on failure; the null algorithm handle goes with the system-preferred
    // flag.
    return BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
#else
    // getrandom may deliver fewer bytes than asked, so the loop continues behind those received.
    while (size > 0) {
        const ssize_t n = getrandom(out, size, 0);
        if (n < 0) {
            // EINTR means a signal came before any byte; ask again.
            if (errno == EINTR) continue;
            return false;
        }
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
#endif
}

}  // namespace zeph
