// SPDX-License-Identifier: BSD-2-Clause
#include "keys.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "error.h"
#include "header/key_block.h"

namespace zeph::host {
namespace {

// Turns hex key text into cipher states, and wraps a key-encryption key under the MasterKey.
// CheckHex is the step that reports bad text to the user; ParseBlock and KekState take their
// digits as already checked. The forms returning a CipherState call those that fill the caller's,
// and the key strings built on the way are wiped before return.
bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void CheckHex(std::string_view value, int digits, const std::string& option)
{
    // Built with an ostream: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // chains of std::string operator+.
    std::ostringstream out;
    // Characters are checked before the length, so a stray one is named by its place, counted from
    // 1: "12 45" reports character 3, a space, not a wrong count.
    for (size_t i = 0; i < value.size(); ++i)
        if (!IsHex(value[i])) {
            // Unsigned, because where char is signed a byte from 0x80 up would be negative and
            // pass for a control character below.
            const unsigned char c = static_cast<unsigned char>(value[i]);
            out << option << ": character " << i + 1 << " (";
            if (c == ' ')
                out << "a space";
            else if (c == '\t')
                out << "a tab";
            else if (c > 0x20 && c < 0x7F)
                out << '\'' << value[i] << '\'';
            else if (c < 0x80)
                out << "a control character, byte " << static_cast<int>(c);
            else
                out << "not ASCII, byte " << static_cast<int>(c) << ": a key is 0-9 and A-F in plain text";
            out << ") is not a hex digit";
            throw UsageError(out.str());
        }
    if (value.size() != static_cast<size_t>(digits)) {
        out << option << ": needs exactly " << digits << " hex digits, got " << value.size();
        throw UsageError(out.str());
    }
}

Block ParseBlock(std::string_view hex)
{
    Block b{};
    // High digit first: "3A" gives 3 * 16 + 10 = 58. at() throws std::out_of_range when there are
    // fewer than 32 digits; further ones are ignored.
    for (int i = 0; i < kBlockValues; ++i)
        b[i] = static_cast<uint8_t>(HexValue(static_cast<uint8_t>(hex.at(2 * i))) * 16 +
                                    HexValue(static_cast<uint8_t>(hex.at(2 * i + 1))));
    return b;
}

void KekState(std::string_view kek, CipherState& state)
{
    uint8_t keyString[kKeyStringSize] = {};
    // The key is the digits' characters themselves, not the bytes they spell. At most kKeyDigits
    // are copied, and what a shorter key leaves stays zero.
    std::memcpy(keyString, kek.data(), std::min<size_t>(kek.size(), kKeyDigits));
    SetKey(keyString, state);
    SecureWipe(keyString, sizeof keyString);
}

CipherState KekState(std::string_view kek)
{
    CipherState state{};
    KekState(kek, state);
    return state;
}

void UnwrapKek(const Block& wrapped, CipherState& state)
{
    uint8_t keyString[kKeyStringSize] = {};
    UnwrapKeyEncryptionKey(wrapped.data(), keyString, state);
    SecureWipe(keyString, sizeof keyString);
}

CipherState UnwrapKek(const Block& wrapped)
{
    CipherState state{};
    UnwrapKek(wrapped, state);
    return state;
}

void WrapKek(std::string_view kek, Block& out)
{
    // Sixteen block values less the five that ten hex digits pack into; the padding loop below
    // must not ask for more.
    uint8_t random[11];
    // Drawn before any key byte is copied here, so this throw leaves nothing to wipe.
    if (!SystemRandom(random, sizeof random))
        throw StreamError("the system's random source failed", ErrorCode::Random);
    int32_t block[kBlockValues];
    for (int i = 0; i < kKeyBlockPadding; ++i) block[i] = random[i];
    uint8_t chars[kKekDigits];
    for (int i = 0; i < kKekDigits; ++i) chars[i] = static_cast<uint8_t>(kek.at(i));
    PutKeyBytes(chars, block);
    SecureWipe(chars, sizeof chars);

    uint8_t keyString[kKeyStringSize] = {};
    CipherState master{};
    PutMasterKey(keyString);
    SetKey(keyString, master);
    EncryptBlock(master, block);
    // After encryption each value is one byte of the WrappedKeyBlock, so the narrowing loses
    // nothing.
    for (int i = 0; i < kBlockValues; ++i) out[i] = static_cast<uint8_t>(block[i]);
    SecureWipe(keyString, sizeof keyString);
    SecureWipe(&master, sizeof master);
    SecureWipe(random, sizeof random);
    SecureWipe(block, sizeof block);
}

std::string ToHex(const uint8_t* bytes, size_t count)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(2 * count + 1);
    for (size_t i = 0; i < count; ++i) {
        // High half first, the order ParseBlock reads: 0xC5 gives 'C', then '5'.
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 15];
    }
    return s;
}

}  // namespace zeph::host
