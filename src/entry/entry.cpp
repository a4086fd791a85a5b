// SPDX-License-Identifier: BSD-2-Clause
// EncodeToZeph: the library's one entry point and its mode dispatch.
#include <cstring>

#include "entry/chunk.h"
#include "entry/state.h"
#include "header/header.h"
#include "mpeg/encipher.h"
#include "support/secure_wipe.h"
#include "zeph/zeph.h"

namespace zeph {
namespace {

constexpr bool IsHeaderMode(int32_t mode)
{
    return mode == ZEPH_MODE_HEADER_V2 || mode == ZEPH_MODE_HEADER_V2_ALT1 ||
           mode == ZEPH_MODE_HEADER_V2_ALT2 || mode == ZEPH_MODE_HEADER_V3;
}
constexpr bool CarriesKey(int32_t mode)
{
    return mode == ZEPH_MODE_KEYED_CHUNK || mode == ZEPH_MODE_KEYED_CHUNK_ALT;
}

int32_t HeaderCall(int32_t mode, int32_t* header, uint8_t* hostKeys)
{
    if (header == nullptr || hostKeys == nullptr) return 0;
    // The key is drawn before anything is written, so a failing random
    // source leaves every buffer and the state as they were.
    uint8_t digits[kContentKeyDigits];
    if (!DrawContentKeyDigits(digits)) return 0;
    const bool wrapped = mode == ZEPH_MODE_HEADER_V3;
    if (wrapped) Unwrap(hostKeys, g_keyString, g_cipherState);
    MakeHeader(wrapped ? 3 : 2, digits, header, hostKeys, g_keyString, g_cipherState);
    SecureWipe(digits, sizeof digits);
    return 1;
}

}  // namespace

template <class T>
int32_t EncodeChunk(int32_t mode, int32_t length, T* values, const uint8_t* hostKeys)
{
    if ((CarriesKey(mode) && hostKeys == nullptr) || (length > 0 && values == nullptr)) return 0;
    if (CarriesKey(mode)) std::memcpy(g_keyString, hostKeys, kContentKeyDigits);
    SetKey(g_keyString, g_cipherState);
    return EncipherFrames(g_cipherState, values, length);
}
template int32_t EncodeChunk(int32_t, int32_t, int32_t*, const uint8_t*);
template int32_t EncodeChunk(int32_t, int32_t, uint8_t*, const uint8_t*);

}  // namespace zeph

extern "C" ZEPH_API int32_t ZEPH_CALL EncodeToZeph(int32_t mode, int32_t* header, int32_t length,
                                                   int32_t* values, uint8_t* hostKeys)
{
    using namespace zeph;
    return IsHeaderMode(mode) ? HeaderCall(mode, header, hostKeys)
                              : EncodeChunk(mode, length, values, hostKeys);
}
