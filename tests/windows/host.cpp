// SPDX-License-Identifier: BSD-2-Clause
// A Windows host of zeph.dll, doing what a real one does: LoadLibraryA by
// name, GetProcAddress under the undecorated name, calls through a cdecl
// pointer. On i686 every call but the plain ones in the scanner cases goes
// through a few instructions that push the five arguments themselves and
// measure ESP: a cdecl callee leaves the 20 bytes for the caller to remove.
// x64 has a single calling convention (arguments in registers, the caller
// owns the stack), so there the calls are plain and nothing is measured.
//
//   zeph_host DLL MASTERKEY FIXTUREKEY FIXTUREDIR OUTDIR
//
// The DLL is the only cipher here: header KeyBlocks and wrapped keys are
// checked by enciphering the expected plaintext with chunk calls.
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "header/key_block.h"  // header-only: the DLL stays the only cipher
#include "support/frames.h"
#include "support/reference_host.h"
#include "support/scanner_cases.h"
#include "support/test_util.h"
#include "support/twofish_answers.h"

namespace {

using EncodeFn = int32_t(__cdecl*)(int32_t, int32_t*, int32_t, int32_t*, uint8_t*);
using Values = std::vector<int32_t>;
using Block16 = std::array<int32_t, 16>;
using HostKeys = std::array<uint8_t, 32>;

EncodeFn g_encode = nullptr;
int g_failures = 0;
uint32_t g_calls = 0;  // calls made through Call (on i686, through the ESP check)

void Check(bool ok, const std::string& what)
{
    if (!ok) {
        ++g_failures;
        std::printf("FAIL %s\n", what.c_str());
    }
}

// One call as the machine sees it: five pushes, the call, and ESP compared
// with its value before the pushes. ESP is restored from ESI (kept by both
// conventions) whatever the callee did, so a wrong callee cannot corrupt
// this frame before it is reported. Successive calls enter the DLL with the
// stack at each 4-byte alignment mod 16: a host owes it no more than 4.
#if defined(__i386__)
int32_t Call(int32_t mode, int32_t* header, int32_t length, int32_t* values, uint8_t* hostKeys)
{
    const uint32_t args[5] = {static_cast<uint32_t>(mode), reinterpret_cast<uint32_t>(header),
                              static_cast<uint32_t>(length), reinterpret_cast<uint32_t>(values),
                              reinterpret_cast<uint32_t>(hostKeys)};
    EncodeFn fn = g_encode;
    uint32_t pad = 4 * (g_calls++ % 4);
    int32_t result;
    uint32_t left;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "andl $-16, %%esp\n\t"
        "subl %%edx, %%esp\n\t"
        "movl %%esp, %%edi\n\t"
        "pushl 16(%%ebx)\n\t"
        "pushl 12(%%ebx)\n\t"
        "pushl 8(%%ebx)\n\t"
        "pushl 4(%%ebx)\n\t"
        "pushl (%%ebx)\n\t"
        "call *%%ecx\n\t"
        "subl %%esp, %%edi\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "=D"(left), "+c"(fn), "+d"(pad)
        : "b"(args)
        : "esi", "memory", "cc");
    if (left != 20) {
        std::printf(
            "FAIL calling convention: after the call ESP is before-%u; the callee removed %u bytes of "
            "arguments (%s), a cdecl callee removes none\n",
            left, 20 - left, left == 0 ? "stdcall" : "unknown convention");
        std::fflush(stdout);
        std::exit(3);
    }
    return result;
}
#else
// x64: one convention, which the compiler's own call through the typed
// pointer already follows.
int32_t Call(int32_t mode, int32_t* header, int32_t length, int32_t* values, uint8_t* hostKeys)
{
    ++g_calls;
    return g_encode(mode, header, length, values, hostKeys);
}
#endif

// One MPEG-1 Layer III frame (128 kbit/s, 44.1 kHz, 417 values) whose first
// block (offsets 6-21) is `block`.
Values FrameWithBlock(const Block16& block)
{
    Values f = zeph::test::Mpeg1();
    std::copy(block.begin(), block.end(), f.begin() + 6);
    return f;
}

// The first block after a chunk call enciphers that one frame.
Block16 Encipher(int32_t mode, const Block16& block, uint8_t* hostKeys)
{
    Values f = FrameWithBlock(block);
    const int32_t r = Call(mode, nullptr, static_cast<int32_t>(f.size()), f.data(), hostKeys);
    Check(r == 417, "one-frame chunk call returned " + std::to_string(r));
    Block16 out{};
    std::copy(f.begin() + 6, f.begin() + 22, out.begin());
    return out;
}

Block16 UnderKey(const std::string& key, const Block16& block)
{
    HostKeys k{};
    std::memcpy(k.data(), key.data(), key.size() < 16 ? key.size() : 16);
    return Encipher(99, block, k.data());
}

std::string HexOf(const int32_t* v, size_t n)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(v[i]) & 0xFFu);
        s += buf;
    }
    return s;
}

// Eleven zeros and the five bytes that ten hex characters spell.
Block16 KeyBlockOf(const uint8_t* chars)
{
    Block16 b{};
    zeph::PutKeyBytes(chars, b.data());
    return b;
}

Block16 Bytes(std::initializer_list<int> bytes)
{
    Block16 b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return b;
}

// The unit tests' Twofish answers, through chunk calls. The unkeyed state
// is out of a chunk call's reach (every one keys the cipher first).
void KnownAnswers()
{
    int n = 0;
    for (const zeph::test::TwofishAnswer& a : zeph::test::kTwofishAnswers) {
        if (a.key == nullptr) continue;
        const Block16 plain = zeph::test::Block(a.plain), want = zeph::test::Block(a.cipher);
        // Right after load the key string is all zero: the empty key string's
        // answer comes first, through mode 1, which reads no hostKeys.
        if (n == 0) {
            Check(std::string(a.key).empty(), "the first known answer is not the empty key string");
            const Block16 atLoad = Encipher(1, plain, nullptr);
            Check(atLoad == want, std::string(a.name) + ", mode 1 after load: " + HexOf(atLoad.data(), 16));
        }
        const Block16 got = UnderKey(a.key, plain);
        Check(got == want, std::string(a.name) + ": " + HexOf(got.data(), 16));
        ++n;
    }
    std::printf("known answers: %d keys\n", n);
}

// The unit tests' scanner cases through plain calls: the results, every
// listed frame's blocks changed, and nothing else.
void ScannerCases()
{
    const std::vector<zeph::test::ScannerCase> cases = zeph::test::AllScannerCases();
    uint8_t key[32] = {};
    std::memcpy(key, zeph::test::kScannerKey, 10);
    for (const zeph::test::ScannerCase& c : cases) {
        Values v = c.buffer;
        // A plain call through the typed pointer, as a host written in C makes it.
        const int32_t r = g_encode(99, nullptr, static_cast<int32_t>(v.size()), v.data(), key);
        Check(r == c.result, "scanner: " + c.name + ": " + std::to_string(r));
        std::vector<bool> inBlock(v.size(), false);
        for (const zeph::test::Enciphered& f : c.frames) {
            const size_t from = static_cast<size_t>(f.pos) + 6,
                         to = from + 16 * static_cast<size_t>(f.blocks);
            Check(!std::equal(v.begin() + from, v.begin() + to, c.buffer.begin() + from),
                  "scanner: " + c.name + ": frame at " + std::to_string(f.pos) + " not enciphered");
            for (size_t i = from; i < to; ++i) inBlock[i] = true;
        }
        for (size_t i = 0; i < v.size(); ++i)
            if (!inBlock[i] && v[i] != c.buffer[i]) {
                Check(false, "scanner: " + c.name + ": position " + std::to_string(i) + " changed");
                break;
            }
    }
    int32_t dummy = 0xFF;
    Check(Call(99, nullptr, 0, &dummy, key) == -1, "scanner: length 0");
    Check(Call(99, nullptr, -5, &dummy, key) == -1 && dummy == 0xFF, "scanner: negative length");
    std::printf("scanner: %zu cases\n", cases.size() + 2);
}

bool IsUpperHex(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

void CheckForm(const std::array<int32_t, 26>& h, const HostKeys& k, const char* tag, int version,
               const std::string& what)
{
    const int32_t magic[4] = {'Z', 'E', 'P', 'H'};
    bool ok = std::equal(magic, magic + 4, h.begin()) && h[8] == 0 && h[9] == version;
    for (int i = 0; i < 4; ++i) ok = ok && h[4 + i] == tag[i];
    for (int32_t v : h) ok = ok && v >= 0 && v <= 255;
    Check(ok, what + ": header form " + HexOf(h.data(), 10));
    bool hex = true;
    for (int i = 0; i < 16; ++i) hex = hex && IsUpperHex(k[i]);
    Check(hex, what + ": ContentKey is not 16 uppercase hex characters");
}

// After a header call the next mode-1 chunk call enciphers under the new
// ContentKey: the same as mode 99 given its characters.
void CheckContentKeyInUse(const HostKeys& k, const std::string& what)
{
    const Block16 plain = Bytes({9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 22, 33, 44, 55, 66});
    const Block16 viaState = Encipher(1, plain, nullptr);
    HostKeys copy = k;
    Check(viaState == Encipher(99, plain, copy.data()), what + ": mode 1 does not use the ContentKey");
}

void VersionTwoHeaders()
{
    const std::string kek = "0A1B2C3D4E";
    for (int32_t mode : {0, 2, 4}) {
        const std::string what = "mode " + std::to_string(mode);
        HostKeys kekKeys{};
        std::memcpy(kekKeys.data(), kek.data(), kek.size());
        int32_t dummy = 0;
        Check(Call(99, nullptr, 0, &dummy, kekKeys.data()) == -1, what + ": keying call");
        std::array<int32_t, 26> h{};
        HostKeys k;
        k.fill(0xA5);
        Check(Call(mode, h.data(), 0, nullptr, k.data()) == 1, what + ": header call");
        CheckForm(h, k, "ZORA", 2, what);
        bool upperKept = true;
        for (int i = 16; i < 32; ++i) upperKept = upperKept && k[i] == 0xA5;
        Check(upperKept, what + ": hostKeys 16-31 changed");
        CheckContentKeyInUse(k, what);
        const Block16 want = UnderKey(kek, KeyBlockOf(k.data()));
        Check(std::equal(want.begin(), want.end(), h.begin() + 10),
              what + ": KeyBlock is not the ContentKey under " + kek);
    }
    std::printf("version-2 headers: modes 0, 2, 4\n");
}

void VersionThreeHeader(const std::string& masterKey)
{
    const std::string kek = "C0FFEE1234";
    // A WrappedKeyBlock: arbitrary eleven bytes and the KEK's five, under
    // the MasterKey.
    Block16 plain = KeyBlockOf(reinterpret_cast<const uint8_t*>(kek.data()));
    for (int i = 0; i < 11; ++i) plain[i] = (i * 37 + 5) & 0xFF;
    const Block16 wrapped = UnderKey(masterKey, plain);

    HostKeys k{};
    for (int i = 0; i < 4; ++i) k[i] = static_cast<uint8_t>(0x70 + i);
    for (int i = 0; i < 16; ++i) k[4 + i] = static_cast<uint8_t>(wrapped[i]);
    std::array<int32_t, 26> h{};
    Check(Call(8, h.data(), 0, nullptr, k.data()) == 1, "mode 8: header call");
    CheckForm(h, k, "VERI", 3, "mode 8");
    bool copied = true;
    for (int i = 0; i < 16; ++i) copied = copied && k[16 + i] == wrapped[i];
    Check(copied, "mode 8: hostKeys 16-31 do not hold the WrappedKeyBlock");
    CheckContentKeyInUse(k, "mode 8");
    const Block16 want = UnderKey(kek, KeyBlockOf(k.data()));
    Check(std::equal(want.begin(), want.end(), h.begin() + 10),
          "mode 8: KeyBlock is not the ContentKey under the unwrapped key (MasterKey of this build?)");
    std::printf("version-3 header: unwrapped under the build's MasterKey\n");
}

// Every fixture through mode-99 chunk calls with the whole-rest host loop.
void Fixtures(const std::string& key, const std::filesystem::path& in, const std::filesystem::path& out)
{
    std::filesystem::create_directories(out);
    HostKeys k{};
    std::memcpy(k.data(), key.data(), key.size() < 16 ? key.size() : 16);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(in)) {
        if (entry.path().extension() != ".mp3") continue;
        const std::vector<uint8_t> bytes = zeph::test::ReadFile(entry.path().string());
        Values v(bytes.begin(), bytes.end());
        try {
            zeph::test::RunWholeStreamHost(
                v, [&](int32_t* at, int32_t n) { return Call(99, nullptr, n, at, k.data()); });
        } catch (const std::exception& e) {
            Check(false, entry.path().filename().string() + ": " + e.what());
            continue;
        }
        std::vector<char> outBytes(v.begin(), v.end());
        std::ofstream o(out / (entry.path().filename().string() + ".zeph"), std::ios::binary);
        o.write(outBytes.data(), static_cast<std::streamsize>(outBytes.size()));
        Check(static_cast<bool>(o), "cannot write the output of " + entry.path().filename().string());
        ++files;
    }
    Check(files > 0, "no fixtures in " + in.string());
    std::printf("fixtures: %d files enciphered under %s into %s\n", files, key.c_str(), out.string().c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s DLL MASTERKEY FIXTUREKEY FIXTUREDIR OUTDIR\n", argv[0]);
        return 2;
    }
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) {
        std::printf("FAIL LoadLibraryA(%s): error %lu\n", argv[1], GetLastError());
        return 1;
    }
    FARPROC plain = GetProcAddress(dll, "EncodeToZeph");
    if (plain == nullptr) {
        std::printf("FAIL EncodeToZeph not exported under its plain name\n");
        return 1;
    }
    Check(GetProcAddress(dll, "_EncodeToZeph@20") == nullptr, "export found under _EncodeToZeph@20");
    Check(GetProcAddress(dll, "EncodeToZeph@20") == nullptr, "export found under EncodeToZeph@20");
    g_encode = reinterpret_cast<EncodeFn>(reinterpret_cast<void*>(plain));

    // A call the library refuses (mode 99 without hostKeys) changes no
    // state; it checks the convention before anything else runs.
    int32_t probe = 0;
    Check(Call(99, nullptr, 1, &probe, nullptr) == 0, "null hostKeys in mode 99 not refused");
#if defined(__i386__)
    std::printf("calling convention: cdecl (the caller removes 20 bytes); export EncodeToZeph undecorated\n");
#else
    std::printf("calling convention: x64, the only one (no ESP check); export EncodeToZeph undecorated\n");
#endif

    KnownAnswers();
    ScannerCases();
    VersionTwoHeaders();
    VersionThreeHeader(argv[2]);
    Fixtures(argv[3], argv[4], argv[5]);

#if defined(__i386__)
    std::printf("%u calls through the ESP check, entered at stack offsets 0, 4, 8 and 12 mod 16: all cdecl\n",
                g_calls);
#else
    std::printf("%u calls through the function pointer\n", g_calls);
#endif
    FreeLibrary(dll);
    if (g_failures > 0) {
        std::printf("%d check(s) failed\n", g_failures);
        return 1;
    }
    std::printf("all host checks passed\n");
    return 0;
}
