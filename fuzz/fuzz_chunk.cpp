// SPDX-License-Identifier: BSD-2-Clause
// One chunk of hostile input through EncodeToZeph.
//
// Input: a control byte, 16 hostKeys bytes, a cut byte, then the values
// (fuzz_support.h DecodeValues). The control byte picks
//   bits 0-2  the mode: 98 or 99 (keyed from hostKeys) or another chunk
//             mode, which keys from the key string a length-0 mode-99 call
//             has just set;
//   bits 3-4  the call: 0 the whole buffer; 1 a declared length `cut`
//             values shorter than the data; 2 the host's loop, re-calling
//             from each result to the end; 3 a degenerate call (length 0 or
//             negative, null pointers), which must change nothing.
// The ValueBuffer always ends exactly at `length` with an inaccessible page
// behind it, so any look-ahead past the end faults; pointers a call must not
// touch point at an inaccessible page as well.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "zeph/zeph.h"

namespace zeph::fuzz {
namespace {

constexpr size_t kPrefix = 18;
constexpr size_t kMaxValues = 1 << 16;
constexpr int32_t kModes[8] = {ZEPH_MODE_KEYED_CHUNK_ALT,
                               ZEPH_MODE_KEYED_CHUNK,
                               ZEPH_MODE_KEYED_CHUNK_ALT,
                               ZEPH_MODE_KEYED_CHUNK,
                               ZEPH_MODE_CHUNK,
                               100,
                               INT32_MIN,
                               INT32_MAX};
constexpr int kMaxCalls = 64;

GuardedArea& Values()
{
    static GuardedArea area(kMaxValues * sizeof(int32_t));
    return area;
}

GuardedArea& KeyArea()
{
    static GuardedArea area(64);
    return area;
}

bool Keyed(int32_t mode)
{
    return mode == ZEPH_MODE_KEYED_CHUNK || mode == ZEPH_MODE_KEYED_CHUNK_ALT;
}

// A call that must return `want` and change nothing at all.
void DegenerateCall(int32_t mode, uint8_t cut, int32_t count, uint8_t* hostKeys)
{
    GuardedArea& area = Values();
    int32_t* const noValues = area.NoAccess<int32_t>();
    int32_t* const noHeader = area.NoAccess<int32_t>();
    const auto before = StateSnapshot::Take();
    int32_t r;
    switch (cut & 7) {
        case 0:
            r = EncodeToZeph(mode, noHeader, 0, noValues, hostKeys);
            break;
        case 1:
            r = EncodeToZeph(mode, noHeader, -1, noValues, hostKeys);
            break;
        case 2:
            r = EncodeToZeph(mode, noHeader, -static_cast<int32_t>(cut) - 2, noValues, hostKeys);
            break;
        case 3:
            r = EncodeToZeph(mode, noHeader, INT32_MIN, noValues, hostKeys);
            break;
        case 4:
            r = EncodeToZeph(mode, noHeader, 0, nullptr, hostKeys);
            break;
        case 5:
            r = EncodeToZeph(mode, noHeader, INT32_MIN, nullptr, hostKeys);
            break;
        case 6:
            // A buffer is needed and missing: 0, nothing changed.
            ZEPH_REQUIRE(EncodeToZeph(mode, noHeader, std::max(count, 1), nullptr, hostKeys) == 0);
            ZEPH_REQUIRE(StateSnapshot::Take() == before);
            return;
        default:
            if (!Keyed(mode)) return;
            // The key is needed and missing: 0, nothing changed.
            ZEPH_REQUIRE(EncodeToZeph(mode, noHeader, std::max(count, 1), noValues, nullptr) == 0);
            ZEPH_REQUIRE(StateSnapshot::Take() == before);
            return;
    }
    ZEPH_REQUIRE(r == -1);
}

}  // namespace
}  // namespace zeph::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace zeph;
    using namespace zeph::fuzz;
    if (size < kPrefix) return 0;
    const uint8_t control = data[0];
    const int32_t mode = kModes[control & 7];
    const int call = (control >> 3) & 3;
    const uint8_t cut = data[17];

    // hostKeys: the 16 bytes a keyed chunk call reads, and not one more.
    uint8_t* const hostKeys = KeyArea().Tail<uint8_t>(16);
    std::memcpy(hostKeys, data + 1, 16);
    uint8_t keyString[kKeyStringSize] = {};
    std::memcpy(keyString, hostKeys, 16);
    const CipherState& key = KeyedBy(keyString);

    std::vector<int32_t> input = DecodeValues(data + kPrefix, size - kPrefix);
    if (input.size() > kMaxValues) return 0;
    int32_t count = static_cast<int32_t>(input.size());

    int32_t* const noAccess = Values().NoAccess<int32_t>();
    uint8_t* const keysForCall = Keyed(mode) ? hostKeys : KeyArea().NoAccess<uint8_t>();
    if (!Keyed(mode)) {
        // Other chunk modes key from the key string as the last call left it.
        ZEPH_REQUIRE(EncodeToZeph(ZEPH_MODE_KEYED_CHUNK, noAccess, 0, noAccess, hostKeys) == -1);
        ZEPH_REQUIRE(std::memcmp(g_keyString, keyString, sizeof keyString) == 0);
    }

    if (call == 3) {
        DegenerateCall(mode, cut, count, keysForCall);
        return 0;
    }
    if (call == 1) count -= std::min<int32_t>(cut, count);
    if (count == 0) {
        ZEPH_REQUIRE(EncodeToZeph(mode, noAccess, 0, noAccess, keysForCall) == -1);
        return 0;
    }

    // The buffer ends exactly at `count`; anything behind it is not there.
    int32_t* const values = Values().Tail<int32_t>(static_cast<size_t>(count));
    std::memcpy(values, input.data(), sizeof(int32_t) * static_cast<size_t>(count));
    int32_t pos = 0;
    for (int calls = 0; pos < count && calls < kMaxCalls; ++calls) {
        const int32_t length = count - pos;
        const std::vector<int32_t> before(values + pos, values + count);
        const int32_t r = EncodeToZeph(mode, noAccess, length, values + pos, keysForCall);
        CheckChunkCall(before, values + pos, length, r, key);
        ZEPH_REQUIRE(std::memcmp(hostKeys, data + 1, 16) == 0);
        if (call != 2) break;
        // The host's protocol: skip a tag, step over what cannot start a
        // frame, go on from the end of what was dealt with.
        if (r > 0)
            pos += r;
        else if (r <= -10)
            pos = -r >= length ? count : pos - r;
        else
            pos += 1;
    }
    return 0;
}
