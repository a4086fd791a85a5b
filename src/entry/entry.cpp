// SPDX-License-Identifier: BSD-2-Clause
// EncodeToZeph: the library's one entry point and its mode dispatch.
#include <cstring>

#include "entry/state.h"
#include "header/header.h"
#include "mpeg/encipher.h"
#include "zeph/zeph.h"

namespace zeph {
namespace {

constexpr bool IsHeaderMode(int32_t mode) { return mode == 0 || mode == 2 || mode == 4 || mode == 8; }
constexpr bool CarriesKey(int32_t mode) { return mode == 98 || mode == 99; }

int32_t HeaderCall(int32_t mode, int32_t* header, uint8_t* hostKeys)
{
    if (header == nullptr || hostKeys == nullptr) return 0;
    // The key is drawn before anything is written, so a failing random
    // source leaves every buffer and the state as they were.
    uint8_t digits[kContentKeyDigits];
    if (!DrawContentKeyDigits(digits)) return 0;
    if (mode == 8) Unwrap(hostKeys, g_keyString, g_cipherState);
    MakeHeader(mode, digits, header, hostKeys, g_keyString, g_cipherState);
    SecureWipe(digits, sizeof digits);
    return 1;
}

int32_t ChunkCall(int32_t mode, int32_t length, int32_t* values, const uint8_t* hostKeys)
{
    if ((CarriesKey(mode) && hostKeys == nullptr) || (length > 0 && values == nullptr)) return 0;
    if (CarriesKey(mode)) std::memcpy(g_keyString, hostKeys, kContentKeyDigits);
    SetKey(g_keyString, g_cipherState);
    return EncipherFrames(g_cipherState, values, length);
}

}  // namespace
}  // namespace zeph

extern "C" ZEPH_API int32_t ZEPH_CALL EncodeToZeph(int32_t mode, int32_t* header, int32_t length,
                                                   int32_t* values, uint8_t* hostKeys)
{
    using namespace zeph;
    return IsHeaderMode(mode) ? HeaderCall(mode, header, hostKeys) : ChunkCall(mode, length, values, hostKeys);
}
