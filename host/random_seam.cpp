// SPDX-License-Identifier: BSD-2-Clause
#include "random_seam.h"

#include <cstdlib>
#include <random>

#include "header/header.h"

namespace zeph::host {

#if defined(ZEPH_TEST_SEAMS)
namespace {

// In builds with ZEPH_TEST_SEAMS, replaces the library's random source with this one generator,
// seeded from the environment; in others the function does nothing.
std::mt19937 g_random;

bool SeededRandom(uint8_t* out, size_t size)
{
    // One generator step per byte, keeping its low eight bits, so the sequence does not depend on
    // how requests are split.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(g_random());
    return true;
}

}  // namespace
#endif

void UseRandomSeedFromEnvironment()
{
#if defined(ZEPH_TEST_SEAMS)
    // A static's initializer runs once, so later calls never reseed.
    static const bool installed = [] {
        const char* s = std::getenv("ZEPH_RANDOM_SEED");
        if (s == nullptr || *s == '\0') return false;
        g_random.seed(static_cast<std::mt19937::result_type>(std::strtoul(s, nullptr, 10)));
        SetRandomSourceForTesting(SeededRandom);
        return true;
    }();
    (void)installed;
#endif
}

}  // namespace zeph::host
