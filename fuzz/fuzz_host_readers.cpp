// SPDX-License-Identifier: BSD-2-Clause
// The command-line host's readers, in-process: Zeph files and MP3 files
// from the fuzzer's bytes through decode, info and an encode round trip
// (tools/zeph commands.h), with small windows so that the stream walker
// cuts often.
//
// Input: a control byte, a reader byte, 16 bytes of key material, then the
// file. The control byte picks
//   bits 0-1  0 decode the bytes as they are; 1 decode them behind a
//             well-formed header made here (bit 2: version 3); 2 info on
//             the bytes as they are; 3 encode them (bit 2: with a
//             WrappedKeyBlock), then decode the result;
//   bits 3-5  the walker's window;
//   bits 6-7  the key given to decode and info: none, --kek, --wrapped-key.
// The reader byte seeds the sizes the file is read in; its top bit forbids
// inexact output when encoding.
//
// Every result is compared with the whole stream handed to the library's
// scanner in one buffer (re-called from each result, as the library's
// manual says), which the walker claims to reproduce exactly. A StreamError
// is an accepted answer only where that reference says why; any other
// exception escapes and is reported as a crash.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "file_header.h"
#include "fuzz_support.h"
#include "header/header.h"
#include "keys.h"
#include "stream_walker.h"
#include "streams.h"

namespace zeph::fuzz {
namespace {

using host::KeyArg;
using host::StreamError;

constexpr size_t kPrefix = 18;
constexpr size_t kWindows[8] = {7, 10, 33, 418, 1000, 4096, 65536, host::kDefaultWindow};

// The header call's random source: bytes from the input, so runs repeat.
uint8_t g_random[16];
bool InputRandom(uint8_t* out, size_t size)
{
    for (size_t i = 0; i < size; ++i) out[i] = g_random[i % sizeof g_random];
    return true;
}

// Hands the file out in sizes drawn from `seed` (0: all at once).
host::Reader ChunkedReader(const std::vector<uint8_t>& file, uint8_t seed)
{
    return [&file, state = uint32_t{seed} * 2654435761u, at = size_t{0}, seed](uint8_t* out,
                                                                               size_t size) mutable {
        state = state * 1103515245u + 12345u;
        size_t n = (seed & 0x7F) == 0 ? size : 1 + (state >> 16) % 700;
        n = std::min({n, size, file.size() - at});
        if (n > 0) std::memcpy(out, file.data() + at, n);
        at += n;
        return n;
    };
}

host::Writer Collect(std::vector<uint8_t>& out)
{
    return [&out](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); };
}

// The whole stream in one buffer, re-called from each result: false when a
// tag runs past the end. `frames` counts the frames the visitor was shown.
struct Whole {
    std::vector<uint8_t> bytes;
    int64_t tagBytes = 0;
    int64_t frames = 0;
    bool ok = true;
};

template <class MakeVisitor>
Whole WholeStream(const uint8_t* data, size_t size, MakeVisitor make)
{
    Whole w;
    std::vector<int32_t> v(data, data + size);
    const auto n = static_cast<int64_t>(size);
    int64_t off = 0;
    while (off < n) {
        const auto rest = static_cast<int32_t>(n - off);
        auto visitor = make();
        const int32_t r = ScanFrames(v.data() + off, rest, visitor);
        w.frames += static_cast<int64_t>(visitor.frames.size());
        ZEPH_REQUIRE(IsResultForm(r, rest));
        if (r == -1) break;
        if (r <= -10) {
            if (-int64_t{r} > rest) {
                w.ok = false;
                break;
            }
            // An ID3v2.4 footer counts as the tag's, as readers count it.
            const uint8_t* tag = data + off;
            w.tagBytes += -int64_t{r} + (tag[3] == 4 && (tag[5] & 0x10) != 0 ? 10 : 0);
            off += -int64_t{r};
            continue;
        }
        off += r;
    }
    w.bytes.assign(v.begin(), v.end());
    return w;
}

Whole Listed(const uint8_t* data, size_t size)
{
    return WholeStream(data, size, [] { return ListingVisitor{}; });
}

Whole Deciphered(const CipherState& key, const uint8_t* data, size_t size)
{
    return WholeStream(data, size, [&key] { return RecordingDecipher{DecipherVisitor{key}, {}}; });
}

Whole Enciphered(const CipherState& key, const uint8_t* data, size_t size)
{
    return WholeStream(data, size, [&key] { return RecordingEncipher{EncipherVisitor{key}, {}}; });
}

std::string Hex(const uint8_t* p, size_t n)
{
    return host::ToHex(p, n);
}

bool IsUpperHex(const std::string& s)
{
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

KeyArg KeyOf(int kind, const uint8_t* material)
{
    KeyArg k;
    if (kind == 1 || kind == 3) {
        k.kind = KeyArg::Kind::Kek;
        k.hex = Hex(material, 5);
    } else if (kind == 2) {
        k.kind = KeyArg::Kind::Wrapped;
        k.hex = Hex(material, 16);
    }
    if (k.kind != KeyArg::Kind::None) ZEPH_REQUIRE(IsUpperHex(std::string(k.hex.view())));
    return k;
}

// The key-encryption key `key` names for a file of `version`; false when
// the kind does not fit the version (the host refuses those).
bool KekFor(int version, const KeyArg& key, CipherState& kek)
{
    if (version == 2 && key.kind == KeyArg::Kind::Kek) {
        kek = host::KekState(key.hex);
        return true;
    }
    if (version == 3 && key.kind == KeyArg::Kind::Wrapped) {
        kek = host::UnwrapKek(host::ParseBlock(key.hex));
        return true;
    }
    return false;
}

// The number of positions where `a` and `b` differ, and the first.
int64_t Differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int64_t& first)
{
    ZEPH_REQUIRE(a.size() == b.size());
    int64_t count = 0;
    first = -1;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            if (first < 0) first = static_cast<int64_t>(i);
            ++count;
        }
    return count;
}

// Decode: the clear stream, or a StreamError the header or the reference
// accounts for.
void Decode(const std::vector<uint8_t>& file, const KeyArg& key, size_t window, uint8_t readSeed)
{
    std::vector<uint8_t> out;
    bool failed = false;
    try {
        host::DecodeStream(ChunkedReader(file, readSeed), Collect(out), key, window);
    } catch (const StreamError&) {
        failed = true;
    }
    // What a sound decoder must do with these bytes.
    CipherState kek{}, content{};
    host::HeaderBytes head{};
    const bool header = file.size() >= head.size() && std::memcmp(file.data(), "ZEPH", 4) == 0 &&
                        (file[9] == 2 || file[9] == 3);
    if (header) std::copy(file.begin(), file.begin() + head.size(), head.begin());
    const bool keyed = header && KekFor(file[9], key, kek) && host::ContentKeyFromHeader(kek, head, content);
    if (!keyed) {
        ZEPH_REQUIRE(failed);
        return;
    }
    const Whole want = Deciphered(content, file.data() + head.size(), file.size() - head.size());
    ZEPH_REQUIRE(failed == !want.ok);
    if (!failed) ZEPH_REQUIRE(out == want.bytes);
}

void Info(const std::vector<uint8_t>& file, const KeyArg& key, size_t window, uint8_t readSeed)
{
    host::InfoReport r;
    bool failed = false;
    try {
        r = host::InspectStream(ChunkedReader(file, readSeed), key, window);
    } catch (const StreamError&) {
        failed = true;
    }
    if (file.empty()) {
        ZEPH_REQUIRE(failed);
        return;
    }
    const bool zeph = file.size() >= 4 && std::memcmp(file.data(), "ZEPH", 4) == 0;
    size_t skip = 0;
    if (zeph) {
        CipherState kek{};
        if (file.size() < host::HeaderBytes{}.size() || (file[9] != 2 && file[9] != 3) ||
            (key.kind != KeyArg::Kind::None && !KekFor(file[9], key, kek))) {
            ZEPH_REQUIRE(failed);
            return;
        }
        skip = host::HeaderBytes{}.size();
    }
    const Whole want = Listed(file.data() + skip, file.size() - skip);
    // A plain stream with no frame to encipher fails info, as it fails encode.
    ZEPH_REQUIRE(failed == (!want.ok || (!zeph && want.frames == 0)));
    if (failed) return;
    ZEPH_REQUIRE(r.zeph == zeph);
    ZEPH_REQUIRE(r.fileSize == static_cast<int64_t>(file.size()));
    ZEPH_REQUIRE(r.frames[0] + r.frames[1] + r.frames[2] == want.frames);
    ZEPH_REQUIRE(r.tagBytes == want.tagBytes);
    ZEPH_REQUIRE(r.census.minBitRate <= r.census.maxBitRate);
    if (zeph) {
        ZEPH_REQUIRE(r.version == file[9]);
        ZEPH_REQUIRE(r.hostTag == std::string(file.begin() + 4, file.begin() + 8));
    }
    // The key is judged only against a Zeph file's header.
    ZEPH_REQUIRE(zeph && key.kind != KeyArg::Kind::None ? (r.key == "right" || r.key == "wrong")
                                                        : r.key.empty());
    (void)host::FormatInfo(r, "fuzz", true);
    (void)host::FormatInfo(r, "fuzz", false);
}

// A FileHeader for `body` under the key `key` names, made here.
std::vector<uint8_t> WithHeader(const std::vector<uint8_t>& body, int version, const KeyArg& key,
                                const uint8_t* content)
{
    CipherState kek{};
    ZEPH_REQUIRE(KekFor(version, key, kek));
    int32_t block[kBlockValues] = {};
    for (int i = 0; i < 5; ++i) block[11 + i] = content[i];
    EncryptBlock(kek, block);
    const char* tag = version == 3 ? "ZEPHVERI" : "ZEPHZORA";
    std::vector<uint8_t> file(tag, tag + 8);
    file.push_back(0);
    file.push_back(static_cast<uint8_t>(version));
    for (int32_t b : block) file.push_back(static_cast<uint8_t>(b));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// Encode, then decode what came out: the self-check's count of bytes that
// would not come back is exactly the count that does not.
void RoundTrip(const std::vector<uint8_t>& input, const KeyArg& key, size_t window, uint8_t readSeed)
{
    host::EncodeOptions options;
    options.key = key;
    options.window = window;
    options.allowInexact = (readSeed & 0x80) == 0;
    // Most inputs here are not MPEG audio: the round trip is what is checked.
    options.allowPartial = true;
    std::vector<uint8_t> out;
    host::EncodeStats stats;
    bool failed = false;
    try {
        stats = host::EncodeStream(ChunkedReader(input, readSeed), Collect(out), options);
    } catch (const StreamError&) {
        failed = true;
    }
    // The ContentKey the header call drew from this input's random bytes.
    uint8_t keyString[kKeyStringSize] = {};
    for (int i = 0; i < kContentKeyDigits; ++i) PutHexDigit(keyString, g_random[i] & 0x0F, i);
    CipherState content{};
    SetKey(keyString, content);
    // The header goes out with the first bytes of the stream, and opens
    // under the user's key to that ContentKey.
    if (out.empty()) {
        ZEPH_REQUIRE(failed);
    } else {
        ZEPH_REQUIRE(out.size() > host::HeaderBytes{}.size());
        host::HeaderBytes head{};
        std::copy(out.begin(), out.begin() + head.size(), head.begin());
        const int version = key.kind == KeyArg::Kind::Kek ? 2 : 3;
        ZEPH_REQUIRE(std::memcmp(head.data(), "ZEPH", 4) == 0 && head[8] == 0 && head[9] == version);
        CipherState kek{}, opened{};
        ZEPH_REQUIRE(KekFor(version, key, kek));
        ZEPH_REQUIRE(host::ContentKeyFromHeader(kek, head, opened));
        int32_t a[kBlockValues] = {}, b[kBlockValues] = {};
        EncryptBlock(content, a);
        EncryptBlock(opened, b);
        ZEPH_REQUIRE(std::equal(a, a + kBlockValues, b));
    }

    const Whole enc = Enciphered(content, input.data(), input.size());
    if (!enc.ok || input.empty()) {
        ZEPH_REQUIRE(failed);
        return;
    }
    const Whole back = Deciphered(content, enc.bytes.data(), enc.bytes.size());
    int64_t first = -1;
    const int64_t inexact = back.ok ? Differences(back.bytes, input, first) : -1;
    if (failed) {
        // Refused for a reason the reference shows.
        ZEPH_REQUIRE(!back.ok || back.frames == 0 || (!options.allowInexact && inexact > 0));
        return;
    }
    ZEPH_REQUIRE(back.ok && back.frames > 0 && back.frames == stats.frames);
    ZEPH_REQUIRE(stats.inputBytes == static_cast<int64_t>(input.size()));
    ZEPH_REQUIRE(out.size() == host::HeaderBytes{}.size() + enc.bytes.size());
    ZEPH_REQUIRE(std::equal(enc.bytes.begin(), enc.bytes.end(), out.begin() + host::HeaderBytes{}.size()));
    ZEPH_REQUIRE(stats.inexactBytes == inexact && stats.firstInexact == first);
    ZEPH_REQUIRE(options.allowInexact || inexact == 0);

    // And the decoder, with another window, gives back what the check said.
    std::vector<uint8_t> decoded;
    host::DecodeStream(ChunkedReader(out, static_cast<uint8_t>(readSeed * 7 + 1)), Collect(decoded), key,
                       kWindows[(readSeed >> 2) & 7]);
    ZEPH_REQUIRE(decoded == back.bytes);
}

}  // namespace
}  // namespace zeph::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace zeph;
    using namespace zeph::fuzz;
    if (size < kPrefix) return 0;
    ResetLibraryState();
    const uint8_t control = data[0];
    const uint8_t readSeed = data[1];
    const uint8_t* material = data + 2;
    std::memcpy(g_random, material, sizeof g_random);
    SetRandomSourceForTesting(InputRandom);
    const size_t window = kWindows[(control >> 3) & 7];
    const KeyArg key = KeyOf(control >> 6, material);
    const std::vector<uint8_t> file(data + kPrefix, data + size);

    switch (control & 3) {
        case 0:
            Decode(file, key, window, readSeed);
            break;
        case 1: {
            const int version = (control & 4) ? 3 : 2;
            const KeyArg right = KeyOf(version == 3 ? 2 : 1, material);
            const auto zephFile = WithHeader(file, version, right, material + 5);
            Decode(zephFile, right, window, readSeed);
            Decode(zephFile, key, window, readSeed);
            break;
        }
        case 2:
            Info(file, key, window, readSeed);
            break;
        default:
            RoundTrip(file, KeyOf((control & 4) ? 2 : 1, material), window, readSeed);
            break;
    }
    return 0;
}
