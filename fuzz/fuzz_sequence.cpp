// SPDX-License-Identifier: BSD-2-Clause
// Sequences of EncodeToZeph calls, in any order, against a model of the
// library's two pieces of state (the key string and the keyed cipher).
//
// The input is a list of operations; each begins with an op byte:
//   op & 3 == 0  header call, mode {0, 2, 4, 8}[(op >> 2) & 3]; bit 4 hands
//                modes 0/2/4 a 16-byte hostKeys with an inaccessible page
//                behind it; bit 5 makes it a null-pointer call (bit 6: null
//                header, else null hostKeys), which must change nothing.
//   op & 3 == 1  the host rewrites its hostKeys: the next 32 bytes (a key of
//                its own, a WrappedKeyBlock in 4-19, anything at all).
//   op & 3 >= 2  chunk call, mode {98, 99, 98, 99, 1, 3, 100, INT32_MIN}
//                [(op >> 2) & 7]; bit 5 makes it a length-0 call, bit 6
//                hands over an inaccessible page as the header; otherwise a
//                2-byte count of input bytes follows, decoded to values.
// After every call the results, the header and hostKeys are checked
// against the model, and chunk calls against CheckChunkCall.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "header/header.h"
#include "header/key_block.h"
#include "zeph/zeph.h"

namespace zeph::fuzz {
namespace {

constexpr int32_t kHeaderModes[4] = {ZEPH_MODE_HEADER_V2, ZEPH_MODE_HEADER_V2_ALT1, ZEPH_MODE_HEADER_V2_ALT2,
                                     ZEPH_MODE_HEADER_V3};
constexpr int32_t kChunkModes[8] = {ZEPH_MODE_KEYED_CHUNK_ALT,
                                    ZEPH_MODE_KEYED_CHUNK,
                                    ZEPH_MODE_KEYED_CHUNK_ALT,
                                    ZEPH_MODE_KEYED_CHUNK,
                                    ZEPH_MODE_CHUNK,
                                    3,
                                    100,
                                    INT32_MIN};
constexpr size_t kMaxValues = 1 << 16;

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool Done() const { return at >= size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    const uint8_t* Take(size_t n, size_t& got)
    {
        got = std::min(n, size - at);
        const uint8_t* p = data + at;
        at += got;
        return p;
    }
};

// What the library should hold: the key string and the cipher as the last
// call left them.
struct Model {
    uint8_t keyString[kKeyStringSize] = {};
    CipherState cipher{};  // all zero: the unkeyed cipher at load
};

bool IsUpperHex(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// The cipher a version-3 header enciphers its KeyBlock under: the
// KeyEncryptionKey in the WrappedKeyBlock (hostKeys 4-19), unwrapped by the
// library's own unwrap (its answers are checked against blocks wrapped
// independently in header_test); its ten characters go into `keyString`.
void KeyEncryptionKey(const uint8_t* hostKeys, uint8_t keyString[kKeyStringSize], CipherState& out)
{
    out = CipherState{};
    UnwrapKeyEncryptionKey(hostKeys + 4, keyString, out);
}

struct Buffers {
    GuardedArea header{kHeaderValues * sizeof(int32_t)};
    GuardedArea keys32{kHostKeysSize};
    GuardedArea keys16{16};
    GuardedArea values{kMaxValues * sizeof(int32_t)};
};

Buffers& Areas()
{
    static Buffers b;
    return b;
}

void HeaderCall(uint8_t op, Model& model, uint8_t hostKeys[kHostKeysSize], int32_t* header)
{
    const int32_t mode = kHeaderModes[(op >> 2) & 3];
    int32_t* const noValues = Areas().values.NoAccess<int32_t>();
    const std::vector<int32_t> headerBefore(header, header + kHeaderValues);
    std::array<uint8_t, kHostKeysSize> keysBefore;
    std::memcpy(keysBefore.data(), hostKeys, kHostKeysSize);

    if (op & 0x20) {
        const auto state = StateSnapshot::Take();
        const int32_t r = (op & 0x40) ? EncodeToZeph(mode, nullptr, 1, noValues, hostKeys)
                                      : EncodeToZeph(mode, header, 1, noValues, nullptr);
        ZEPH_REQUIRE(r == 0);
        ZEPH_REQUIRE(StateSnapshot::Take() == state);
        ZEPH_REQUIRE(std::equal(headerBefore.begin(), headerBefore.end(), header));
        ZEPH_REQUIRE(std::memcmp(keysBefore.data(), hostKeys, kHostKeysSize) == 0);
        return;
    }

    // Modes 0, 2 and 4 use 16 bytes of hostKeys: sometimes there are no more.
    const bool wrapped = mode == ZEPH_MODE_HEADER_V3;
    const bool short16 = !wrapped && (op & 0x10);
    uint8_t* const keys = short16 ? Areas().keys16.Tail<uint8_t>(16) : hostKeys;
    if (short16) std::memcpy(keys, hostKeys, 16);

    CipherState used = model.cipher;
    uint8_t keyString[kKeyStringSize];
    std::memcpy(keyString, model.keyString, sizeof keyString);
    if (wrapped) KeyEncryptionKey(keys, keyString, used);

    const int32_t length = static_cast<int32_t>(op) * 1000 - 100000;  // ignored by header calls
    ZEPH_REQUIRE(EncodeToZeph(mode, header, length, noValues, keys) == 1);

    static constexpr uint8_t kMagic[4] = {'Z', 'E', 'P', 'H'};
    const uint8_t* tag =
        wrapped ? reinterpret_cast<const uint8_t*>("VERI") : reinterpret_cast<const uint8_t*>("ZORA");
    for (int i = 0; i < kHeaderValues; ++i) ZEPH_REQUIRE(header[i] >= 0 && header[i] <= 255);
    for (int i = 0; i < 4; ++i) {
        ZEPH_REQUIRE(header[i] == kMagic[i]);
        ZEPH_REQUIRE(header[4 + i] == tag[i]);
    }
    ZEPH_REQUIRE(header[8] == 0);
    ZEPH_REQUIRE(header[9] == (wrapped ? 3 : 2));
    for (int i = 0; i < 16; ++i) ZEPH_REQUIRE(IsUpperHex(keys[i]));
    if (short16) {
        std::memcpy(hostKeys, keys, 16);
    } else if (wrapped) {
        ZEPH_REQUIRE(std::memcmp(hostKeys + 16, keysBefore.data() + 4, 16) == 0);
    } else {
        ZEPH_REQUIRE(std::memcmp(hostKeys + 16, keysBefore.data() + 16, 16) == 0);
    }

    // The KeyBlock: eleven zeros and the five bytes the first ten
    // characters of the new ContentKey spell, under the cipher in use.
    int32_t plain[kBlockValues];
    DecryptBlock(used, 16, header + 10, plain);
    int32_t keyBlock[kBlockValues] = {};
    PutKeyBytes(hostKeys, keyBlock);
    ZEPH_REQUIRE(std::equal(plain, plain + kBlockValues, keyBlock));

    std::memcpy(keyString, hostKeys, 16);
    std::memcpy(model.keyString, keyString, sizeof keyString);
    model.cipher = used;
}

void ChunkCall(uint8_t op, Reader& in, Model& model, uint8_t hostKeys[kHostKeysSize], int32_t* header)
{
    const int32_t mode = kChunkModes[(op >> 2) & 7];
    const bool keyed = mode == ZEPH_MODE_KEYED_CHUNK || mode == ZEPH_MODE_KEYED_CHUNK_ALT;
    int32_t* const noAccess = Areas().values.NoAccess<int32_t>();
    int32_t* const headerArg = (op & 0x40) ? noAccess : header;
    const std::vector<int32_t> headerBefore(header, header + kHeaderValues);
    std::array<uint8_t, kHostKeysSize> keysBefore;
    std::memcpy(keysBefore.data(), hostKeys, kHostKeysSize);
    // Other chunk modes never touch hostKeys: hand them nothing they could.
    uint8_t* const keysArg = keyed ? hostKeys : Areas().keys16.NoAccess<uint8_t>();

    if (keyed) std::memcpy(model.keyString, hostKeys, 16);
    model.cipher = KeyedBy(model.keyString);

    if (op & 0x20) {
        ZEPH_REQUIRE(EncodeToZeph(mode, headerArg, 0, noAccess, keysArg) == -1);
    } else {
        const size_t want = size_t{in.Byte()} | size_t{in.Byte()} << 8;
        size_t got;
        const uint8_t* bytes = in.Take(want, got);
        const std::vector<int32_t> input = DecodeValues(bytes, got);
        if (input.empty() || input.size() > kMaxValues) {
            ZEPH_REQUIRE(EncodeToZeph(mode, headerArg, 0, noAccess, keysArg) == -1);
        } else {
            const int32_t length = static_cast<int32_t>(input.size());
            int32_t* const values = Areas().values.Tail<int32_t>(input.size());
            std::memcpy(values, input.data(), sizeof(int32_t) * input.size());
            const int32_t r = EncodeToZeph(mode, headerArg, length, values, keysArg);
            CheckChunkCall(input, values, length, r, model.cipher);
        }
    }
    ZEPH_REQUIRE(std::equal(headerBefore.begin(), headerBefore.end(), header));
    ZEPH_REQUIRE(std::memcmp(keysBefore.data(), hostKeys, kHostKeysSize) == 0);
}

}  // namespace
}  // namespace zeph::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace zeph;
    using namespace zeph::fuzz;
    ResetLibraryState();
    Model model;
    Reader in{data, size};
    uint8_t* const hostKeys = Areas().keys32.Tail<uint8_t>(kHostKeysSize);
    std::memset(hostKeys, 0, kHostKeysSize);
    int32_t* const header = Areas().header.Tail<int32_t>(kHeaderValues);
    for (int i = 0; i < kHeaderValues; ++i) header[i] = -7;  // not a byte: any write shows

    for (int ops = 0; !in.Done() && ops < 64; ++ops) {
        const uint8_t op = in.Byte();
        switch (op & 3) {
            case 0:
                HeaderCall(op, model, hostKeys, header);
                break;
            case 1: {
                size_t got;
                const uint8_t* bytes = in.Take(kHostKeysSize, got);
                std::memcpy(hostKeys, bytes, got);
                break;
            }
            default:
                ChunkCall(op, in, model, hostKeys, header);
                break;
        }
    }
    return 0;
}
