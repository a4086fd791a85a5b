// SPDX-License-Identifier: BSD-2-Clause
// The library's three costs, side by side with other Twofish libraries in
// one run:
//   block/...   enciphering 1 or 5 blocks per call (5: one MPEG-1 frame);
//   setkey/...  the key schedule with a different key on every call, and a
//               re-key with the key already in place;
//   chunk/...   whole chunk calls (mode 99) over real MP3 streams for
//               several chunk sizes, the same whole call on the hosts' byte
//               road, the peers doing the same frames' blocks, and the
//               memory floor (one read of the buffer);
//   scan/...    a chunk call over values holding no frame at all.
// Peers are timed with the conversion between the library's value layout
// and standard block bytes, since no real use can skip it. Throughput is in
// bytes of the stream, one per int32 value. Every peer's output is checked
// against the library's before anything is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cipher/twofish.h"
#include "entry/chunk.h"
#include "mpeg/scanner.h"
#include "peers.h"
#include "zeph/zeph.h"

namespace zeph::bench {
namespace {

constexpr uint8_t kKeyString[kKeyStringSize] = "5EC0DE7A11";
// Value groups cycled through by the block benchmarks, so that successive
// calls work on different data, as successive frames do.
constexpr size_t kGroups = 64;
constexpr size_t kGroupValues = 5 * kBlockValues;
// Streams are built up to at least this many values (a few minutes of
// 128 kbit/s audio).
constexpr size_t kStreamValues = size_t{4} << 20;

struct Rng {
    uint64_t s;
    uint32_t operator()()
    {
        s = s * 6364136223846793005u + 1442695040888963407u;
        return static_cast<uint32_t>(s >> 33);
    }
};

std::vector<int32_t> RandomBytes(size_t n, uint32_t seed)
{
    Rng rng{seed};
    std::vector<int32_t> v(n);
    for (auto& x : v) x = static_cast<int32_t>(rng() & 0xFF);
    return v;
}

// The library and each peer behind one call: key from a key string, then
// encipher `blocks` blocks of library values in place.
struct Zeph {
    static constexpr const char* kName = "zeph";
    CipherState state{};
    void KeyString(const uint8_t ks[kKeyStringSize]) { SetKey(ks, state); }
    void EncryptValues(int32_t* v, size_t blocks)
    {
        if (blocks == 1)
            EncryptBlock(state, v);
        else
            EncryptBlocks(state, v, static_cast<int32_t>(blocks));
    }
};

template <class Peer>
struct Converting {
    static constexpr const char* kName = Peer::kName;
    Peer peer;
    alignas(64) uint8_t bytes[kGroupValues];
    void KeyString(const uint8_t ks[kKeyStringSize])
    {
        uint8_t key[16];
        ParseKeyString(ks, key);
        peer.Key(key);
    }
    void EncryptValues(int32_t* v, size_t blocks)
    {
        ToStandard(v, bytes, blocks);
        peer.Encrypt(bytes, blocks);
        FromStandard(bytes, v, blocks);
    }
};

// ---------------------------------------------------------------------
// Block encipherment

template <class Impl>
void BlockBench(benchmark::State& st, size_t blocks)
{
    Impl impl;
    impl.KeyString(kKeyString);
    std::vector<int32_t> v = RandomBytes(kGroups * kGroupValues, 7);
    size_t g = 0;
    for (auto _ : st) {
        impl.EncryptValues(v.data() + kGroupValues * g, blocks);
        g = (g + 1) % kGroups;
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * blocks));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * blocks * 16));
}

// The hosts' byte road: the same blocks as bytes (no widening, no masking),
// and the peers' price without the conversion, for the price of the cipher
// alone.
void ByteBlockBench(benchmark::State& st, size_t blocks)
{
    CipherState state{};
    SetKey(kKeyString, state);
    const std::vector<int32_t> v = RandomBytes(kGroups * kGroupValues, 7);
    std::vector<uint8_t> b(v.begin(), v.end());
    size_t g = 0;
    for (auto _ : st) {
        EncryptBlocks(state, b.data() + kGroupValues * g, static_cast<int32_t>(blocks));
        g = (g + 1) % kGroups;
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * blocks));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * blocks * 16));
}

// ---------------------------------------------------------------------
// Key setup

struct KeySet {
    std::vector<std::array<uint8_t, kKeyStringSize>> strings;
    std::vector<std::array<uint8_t, 16>> keys;
};

// 1024 key strings of ten hex digits, each different from the one before.
const KeySet& Keys()
{
    static const KeySet set = [] {
        KeySet s;
        Rng rng{99};
        while (s.strings.size() < 1024) {
            std::array<uint8_t, kKeyStringSize> ks{};
            for (int i = 0; i < kKeyDigits; ++i) PutHexDigit(ks.data(), rng() & 0xF, i);
            if (!s.strings.empty() && s.strings.back() == ks) continue;
            s.strings.push_back(ks);
            std::array<uint8_t, 16> key{};
            ParseKeyString(ks.data(), key.data());
            s.keys.push_back(key);
        }
        if (s.strings.front() == s.strings.back()) std::abort();
        return s;
    }();
    return set;
}

void SetKeyBench(benchmark::State& st)
{
    const KeySet& k = Keys();
    CipherState s{};
    size_t i = 0;
    for (auto _ : st) {
        SetKey(k.strings[i].data(), s);
        i = (i + 1) % k.strings.size();
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}

void SetKeySameBench(benchmark::State& st)
{
    CipherState s{};
    SetKey(kKeyString, s);
    for (auto _ : st) {
        SetKey(kKeyString, s);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}

// Any 16-byte key (the general path, which key strings never take).
void ExpandKeyFullBench(benchmark::State& st)
{
    std::vector<std::array<uint8_t, 16>> keys(1024);
    Rng rng{5};
    for (auto& key : keys)
        for (auto& b : key) b = static_cast<uint8_t>(rng());
    CipherState s{};
    size_t i = 0;
    for (auto _ : st) {
        ExpandKey(keys[i].data(), s);
        i = (i + 1) % keys.size();
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}

template <class Peer>
void PeerKeyBench(benchmark::State& st)
{
    const KeySet& k = Keys();
    Peer p;
    size_t i = 0;
    for (auto _ : st) {
        p.Key(k.keys[i].data());
        i = (i + 1) % k.keys.size();
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}

// ---------------------------------------------------------------------
// Chunk calls over real streams

struct FrameRef {
    int32_t pos;
    int32_t blocks;
};

struct ListingVisitor {
    std::vector<FrameRef>* frames;
    int32_t base;
    void OnFrame(int32_t*, const Frame& f) { frames->push_back({base + f.pos, f.shape.blocks}); }
};

struct Stream {
    std::string name;
    std::vector<int32_t> values;
    std::vector<FrameRef> frames;  // as the whole-stream host meets them
};

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Re-calls from each result as a host does, handing over at most `chunk`
// values at a time (0: the whole rest). Returns the number of calls.
template <class T, class Call>
size_t RunHost(T* v, size_t n, size_t chunk, Call&& call)
{
    size_t off = 0, calls = 0;
    while (off < n) {
        const size_t len = chunk == 0 ? n - off : std::min(chunk, n - off);
        const int32_t r = call(v + off, static_cast<int32_t>(len));
        ++calls;
        if (r == -1) break;
        if (r == 0) std::abort();
        off += r <= -10 ? static_cast<size_t>(-static_cast<int64_t>(r)) : static_cast<size_t>(r);
    }
    return calls;
}

int32_t ChunkCall(int32_t* v, int32_t len)
{
    uint8_t hostKeys[32] = {};
    std::memcpy(hostKeys, kKeyString, kKeyDigits);
    return EncodeToZeph(ZEPH_MODE_KEYED_CHUNK, nullptr, len, v, hostKeys);
}

// A fixture repeated up to kStreamValues values; its frames listed once
// with the scanner itself.
Stream MakeStream(const std::string& name, const std::string& file)
{
    const std::vector<uint8_t> bytes = ReadFile(std::string(ZEPH_BENCH_FIXTURES) + "/" + file);
    Stream s;
    s.name = name;
    while (s.values.size() < kStreamValues) s.values.insert(s.values.end(), bytes.begin(), bytes.end());
    std::vector<int32_t> copy = s.values;
    RunHost(copy.data(), copy.size(), 0, [&](int32_t* v, int32_t len) {
        ListingVisitor lv{&s.frames, static_cast<int32_t>(v - copy.data())};
        return ScanFrames(v, len, lv);
    });
    return s;
}

std::vector<Stream>& Streams()
{
    static std::vector<Stream> streams = [] {
        std::vector<Stream> s;
        s.push_back(MakeStream("mpeg1-128k", "mpeg1-l3-cbr128.mp3"));
        s.push_back(MakeStream("mpeg1-vbr", "mpeg1-l3-vbr.mp3"));
        s.push_back(MakeStream("mpeg2-24k", "mpeg2-l3-24k.mp3"));
        return s;
    }();
    return streams;
}

void SetStreamCounters(benchmark::State& st, const Stream& s)
{
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.values.size()));
    st.counters["frames"] = static_cast<double>(s.frames.size());
    st.counters["values"] = static_cast<double>(s.values.size());
}

void ChunkBench(benchmark::State& st, Stream* s, size_t chunk)
{
    std::vector<int32_t> v = s->values;
    size_t calls = 0;
    // In place again and again: only block regions change, which the walk
    // never examines, so every pass makes the same decisions.
    for (auto _ : st) {
        calls = RunHost(v.data(), v.size(), chunk, ChunkCall);
        benchmark::ClobberMemory();
    }
    SetStreamCounters(st, *s);
    st.counters["calls"] = static_cast<double>(calls);
}

// The hosts' byte road: the same whole-stream call on bytes, which
// enciphers the frames' blocks as lists (sixteen side by side where the
// processor has the vector form).
void ByteChunkBench(benchmark::State& st, Stream* s)
{
    std::vector<uint8_t> b(s->values.begin(), s->values.end());
    uint8_t hostKeys[32] = {};
    std::memcpy(hostKeys, kKeyString, kKeyDigits);
    for (auto _ : st) {
        RunHost(b.data(), b.size(), 0, [&](uint8_t* v, int32_t len) {
            return EncodeChunk(ZEPH_MODE_KEYED_CHUNK, len, v, hostKeys);
        });
        benchmark::ClobberMemory();
    }
    SetStreamCounters(st, *s);
}

// The frames' blocks alone, without the walk, by the library or a peer.
template <class Impl>
void FrameBlocksBench(benchmark::State& st, Stream* s)
{
    Impl impl;
    impl.KeyString(kKeyString);
    std::vector<int32_t> v = s->values;
    for (auto _ : st) {
        for (const FrameRef& f : s->frames)
            impl.EncryptValues(v.data() + f.pos + kBlockOffset, static_cast<size_t>(f.blocks));
        benchmark::ClobberMemory();
    }
    SetStreamCounters(st, *s);
}

// One read of every value: what any walk over the buffer costs at least.
uint32_t OrAll(const int32_t* v, size_t n)
{
    size_t i = 0;
    uint32_t acc = 0;
#if defined(__SSE2__)
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    for (; i + 16 <= n; i += 16) {
        a0 = _mm_or_si128(a0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i)));
        a1 = _mm_or_si128(a1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i + 4)));
        a2 = _mm_or_si128(a2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i + 8)));
        a3 = _mm_or_si128(a3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i + 12)));
    }
    __m128i a = _mm_or_si128(_mm_or_si128(a0, a1), _mm_or_si128(a2, a3));
    a = _mm_or_si128(a, _mm_srli_si128(a, 8));
    a = _mm_or_si128(a, _mm_srli_si128(a, 4));
    acc = static_cast<uint32_t>(_mm_cvtsi128_si32(a));
#endif
    for (; i < n; ++i) acc |= static_cast<uint32_t>(v[i]);
    return acc;
}

void FloorBench(benchmark::State& st, Stream* s)
{
    for (auto _ : st) benchmark::DoNotOptimize(OrAll(s->values.data(), s->values.size()));
    SetStreamCounters(st, *s);
}

// Values with no 0xFF and no EndMarker: the walk passes over all of them.
void NoSyncBench(benchmark::State& st)
{
    std::vector<int32_t> v = RandomBytes(kStreamValues, 3);
    for (auto& x : v)
        if (x == 0xFF) x = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(ChunkCall(v.data(), static_cast<int32_t>(v.size())));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * v.size()));
    st.counters["values"] = static_cast<double>(v.size());
}

void NoSyncFloorBench(benchmark::State& st)
{
    std::vector<int32_t> v = RandomBytes(kStreamValues, 3);
    for (auto _ : st) benchmark::DoNotOptimize(OrAll(v.data(), v.size()));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * v.size()));
    st.counters["values"] = static_cast<double>(v.size());
}

// ---------------------------------------------------------------------
// Checks before timing: every peer computes what the library computes, and
// the chunked hosts encipher exactly what the whole-stream host does.

template <class Impl>
void CheckAgainstLibrary()
{
    Zeph ours;
    Impl peer;
    ours.KeyString(kKeyString);
    peer.KeyString(kKeyString);
    for (size_t blocks : {size_t{1}, size_t{5}}) {
        std::vector<int32_t> a = RandomBytes(kGroupValues, 11), b = a;
        ours.EncryptValues(a.data(), blocks);
        peer.EncryptValues(b.data(), blocks);
        if (a != b) {
            std::fprintf(stderr, "%s disagrees with the library over %zu blocks\n", Impl::kName, blocks);
            std::exit(1);
        }
    }
}

// Frames a chunked host leaves in the clear that the whole-stream host
// enciphers (a chunk that ends inside a frame leaves that frame alone).
size_t FramesLeftInClear(const Stream& s, size_t chunk)
{
    std::vector<int32_t> whole = s.values, chunked = s.values;
    RunHost(whole.data(), whole.size(), 0, ChunkCall);
    RunHost(chunked.data(), chunked.size(), chunk, ChunkCall);
    size_t left = 0;
    for (const FrameRef& f : s.frames)
        if (std::memcmp(whole.data() + f.pos + kBlockOffset, chunked.data() + f.pos + kBlockOffset,
                        sizeof(int32_t) * kBlockValues * static_cast<size_t>(f.blocks)) != 0)
            ++left;
    return left;
}

// Every benchmark also reports the least time over repetitions: on a
// shared machine the other work only ever adds time, so the minimum is the
// steadiest estimate of the cost itself.
template <class... Args>
void Register(const std::string& name, Args&&... args)
{
    benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
        ->ComputeStatistics(
            "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

template <class Impl>
void RegisterPeerOf(const char* what)
{
    CheckAgainstLibrary<Impl>();
    const std::string n = Impl::kName;
    if (std::strcmp(what, "block") == 0) {
        Register("block/1/" + n, BlockBench<Impl>, size_t{1});
        Register("block/5/" + n, BlockBench<Impl>, size_t{5});
    } else {
        for (Stream& s : Streams()) Register("chunk/" + s.name + "/blocks/" + n, FrameBlocksBench<Impl>, &s);
    }
}

template <class... Impls>
void RegisterAll(const char* what)
{
    (RegisterPeerOf<Impls>(what), ...);
}

void RegisterBenchmarks()
{
    RegisterAll<Zeph, Converting<BotanPeer>, Converting<GcryptPeer>, Converting<NettlePeer>,
                Converting<CryptoppPeer>>("block");
    for (size_t b : {size_t{1}, size_t{5}})
        Register("block/" + std::to_string(b) + "/conversion-only", BlockBench<Converting<NoCipher>>, b);
    for (const size_t b : {size_t{1}, size_t{5}})
        Register("block/" + std::to_string(b) + "/zeph-bytes", ByteBlockBench, b);

    Register("setkey/zeph", SetKeyBench);
    Register("setkey/botan", PeerKeyBench<BotanPeer>);
    Register("setkey/libgcrypt", PeerKeyBench<GcryptPeer>);
    Register("setkey/nettle", PeerKeyBench<NettlePeer>);
    Register("setkey/cryptopp", PeerKeyBench<CryptoppPeer>);
    Register("setkey/zeph-same-key", SetKeySameBench);
    Register("setkey/zeph-any-16-byte-key", ExpandKeyFullBench);

    const size_t chunks[] = {4096, 16384, 65536, 262144, 1048576, 0};
    for (Stream& s : Streams()) {
        for (size_t c : chunks) {
            const std::string size = c == 0 ? "whole" : std::to_string(c);
            if (c != 0) {
                const size_t left = FramesLeftInClear(s, c);
                if (left != 0)
                    std::fprintf(stderr,
                                 "note: %s in chunks of %zu values leaves %zu of %zu frames in the clear\n",
                                 s.name.c_str(), c, left, s.frames.size());
            }
            Register("chunk/" + s.name + "/" + size + "/zeph", ChunkBench, &s, c);
        }
        Register("chunk/" + s.name + "/whole/zeph-bytes", ByteChunkBench, &s);
        Register("chunk/" + s.name + "/floor", FloorBench, &s);
    }
    RegisterAll<Zeph, Converting<BotanPeer>, Converting<GcryptPeer>, Converting<NettlePeer>,
                Converting<CryptoppPeer>>("chunk");

    Register("scan/no-sync/zeph", NoSyncBench);
    Register("scan/no-sync/floor", NoSyncFloorBench);
}

}  // namespace
}  // namespace zeph::bench

// Registered during static initialisation, before the framework's main
// parses the command line and runs what it selects.
[[maybe_unused]] const bool kRegistered = (zeph::bench::RegisterBenchmarks(), true);

BENCHMARK_MAIN();
