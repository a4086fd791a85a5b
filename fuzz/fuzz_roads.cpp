// SPDX-License-Identifier: BSD-2-Clause
// The same bytes down both roads of the library: as int32 values (the
// exported function's) and as bytes (the hosts'). Every result, every
// listed decision and every byte afterwards must be the same.
//
// Input: a control byte, 16 hostKeys bytes, a cut byte, then the stream's
// bytes as they are (no escapes: a byte stream holds nothing else). The
// control byte picks
//   bit 0     the whole buffer in one call, or the host's loop, re-calling
//             from each result to the end;
//   bit 1     the chunk call (EncodeChunk, keyed from hostKeys) or the
//             decipherment walk;
// and `cut` shortens the buffer by that many bytes. Both buffers end at an
// inaccessible page.
#include <cstdint>
#include <cstring>
#include <vector>

#include "entry/chunk.h"
#include "fuzz_support.h"
#include "zeph/zeph.h"

namespace zeph::fuzz {
namespace {

constexpr size_t kPrefix = 18;
constexpr size_t kMaxValues = 1 << 16;
constexpr int kMaxCalls = 64;

GuardedArea& Int32Area()
{
    static GuardedArea area(kMaxValues * sizeof(int32_t));
    return area;
}

GuardedArea& ByteArea()
{
    static GuardedArea area(kMaxValues);
    return area;
}

// Everything a listing walk reports, in order.
struct Event {
    int32_t kind, a, b;
    bool operator==(const Event&) const = default;
};
struct Recorder {
    std::vector<Event> events;
    template <class T>
    void OnFrame(T*, const Frame& f)
    {
        events.push_back({0, f.pos, f.shape.length * 4 + static_cast<int32_t>(f.how)});
    }
    void OnValues(int32_t begin, int32_t end) { events.push_back({1, begin, end}); }
    void OnReject(int32_t pos, int32_t length) { events.push_back({2, pos, length}); }
};

template <class T>
int32_t Call(bool chunk, const CipherState& key, const uint8_t* hostKeys, T* values, int32_t length)
{
    if (chunk) return EncodeChunk(ZEPH_MODE_KEYED_CHUNK, length, values, hostKeys);
    return DecipherFrames(key, values, length);
}

}  // namespace
}  // namespace zeph::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace zeph;
    using namespace zeph::fuzz;
    if (size < kPrefix) return 0;
    const uint8_t control = data[0];
    const bool loop = (control & 1) != 0;
    const bool chunk = (control & 2) == 0;
    uint8_t hostKeys[16];
    std::memcpy(hostKeys, data + 1, 16);
    uint8_t keyString[kKeyStringSize] = {};
    std::memcpy(keyString, hostKeys, 16);
    const CipherState& key = KeyedBy(keyString);

    size_t n = size - kPrefix;
    n -= std::min<size_t>(data[17], n);
    if (n > kMaxValues) return 0;
    const auto count = static_cast<int32_t>(n);
    const uint8_t* stream = data + kPrefix;
    int32_t* const wide = Int32Area().Tail<int32_t>(n);
    uint8_t* const bytes = ByteArea().Tail<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) wide[i] = stream[i];
    if (n > 0) std::memcpy(bytes, stream, n);

    // The walk's decisions, listed on both roads.
    Recorder listWide, listBytes;
    ZEPH_REQUIRE(ScanFrames(wide, count, listWide) == ScanFrames(bytes, count, listBytes));
    ZEPH_REQUIRE(listWide.events == listBytes.events);

    int32_t pos = 0;
    for (int calls = 0; pos < count && calls < kMaxCalls; ++calls) {
        const int32_t length = count - pos;
        const int32_t r = Call(chunk, key, hostKeys, wide + pos, length);
        ZEPH_REQUIRE(Call(chunk, key, hostKeys, bytes + pos, length) == r);
        if (!loop) break;
        if (r > 0)
            pos += r;
        else if (r <= -10)
            pos = -r >= length ? count : pos - r;
        else
            pos += 1;
    }
    for (size_t i = 0; i < n; ++i) ZEPH_REQUIRE(wide[i] == bytes[i]);
    return 0;
}
