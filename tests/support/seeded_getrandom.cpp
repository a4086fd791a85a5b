// SPDX-License-Identifier: BSD-2-Clause
// LD_PRELOAD shim that makes getrandom(2) repeatable, for comparing two
// builds of zeph that may not share a test seam for the random source
// (tests/cli/compare_programs.sh). With ZEPH_COMPARE_SEED=N in the
// environment, every getrandom call in the process takes its bytes from
// one std::mt19937 seeded with N, one output per byte: the same stream the
// program's own ZEPH_RANDOM_SEED seam draws from. ZEPH_COMPARE_FIRST=HEX
// hands out those bytes before the seeded stream starts (to pick a
// ContentKey: its digits are the low nibbles of the first bytes drawn).
// Without ZEPH_COMPARE_SEED the system's call is used.
#include <dlfcn.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>

namespace {

std::mutex g_lock;
std::mt19937 g_random;
std::string g_first;
size_t g_firstAt = 0;
int g_state = 0;  // 0 not read yet, 1 seeded, 2 pass through

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void ReadEnvironment()
{
    const char* seed = std::getenv("ZEPH_COMPARE_SEED");
    if (seed == nullptr || *seed == '\0') {
        g_state = 2;
        return;
    }
    g_random.seed(static_cast<std::mt19937::result_type>(std::strtoul(seed, nullptr, 10)));
    if (const char* first = std::getenv("ZEPH_COMPARE_FIRST")) {
        for (size_t i = 0; first[i] != '\0' && first[i + 1] != '\0'; i += 2) {
            const int hi = HexValue(first[i]);
            const int lo = HexValue(first[i + 1]);
            if (hi < 0 || lo < 0) break;
            g_first.push_back(static_cast<char>(hi << 4 | lo));
        }
    }
    g_state = 1;
}

}  // namespace

extern "C" ssize_t getrandom(void* buffer, size_t size, unsigned int flags)
{
    {
        const std::lock_guard<std::mutex> hold(g_lock);
        if (g_state == 0) ReadEnvironment();
        if (g_state == 1) {
            auto* out = static_cast<uint8_t*>(buffer);
            for (size_t i = 0; i < size; ++i)
                out[i] = g_firstAt < g_first.size() ? static_cast<uint8_t>(g_first[g_firstAt++])
                                                    : static_cast<uint8_t>(g_random());
            return static_cast<ssize_t>(size);
        }
    }
    using Call = ssize_t (*)(void*, size_t, unsigned int);
    static const Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "getrandom"));
    return real(buffer, size, flags);
}
