// SPDX-License-Identifier: BSD-2-Clause
// The FileHeader of a Zeph file, in one place: its 26 bytes ("ZEPH", the
// host tag, a zero byte, the version, the KeyBlock), reading it from a
// stream, and opening its KeyBlock with the user's key. Every command, the
// report, skip-existing, rekey and the web page read headers through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "keys.h"

namespace zeph::host {

using Reader = std::function<size_t(uint8_t* out, size_t size)>;  // 0 at the end

inline constexpr size_t kFileHeaderSize = 26;
inline constexpr size_t kHostTagOffset = 4, kHostTagSize = 4;
inline constexpr size_t kByte8Offset = 8;
inline constexpr size_t kVersionOffset = 9;
inline constexpr size_t kKeyBlockOffset = 10;
static_assert(kFileHeaderSize == static_cast<size_t>(kHeaderValues));
static_assert(kKeyBlockOffset + kBlockValues == kFileHeaderSize);

// The host tag each version's files carry.
const char* HostTagOf(int version);

// Up to a FileHeader's bytes, as read from the start of a file.
struct FileHeader {
    HeaderBytes bytes{};
    size_t got = 0;  // how many there were

    bool HasMagic() const;
    bool Complete() const { return got == kFileHeaderSize; }
    int Version() const { return got > kVersionOffset ? bytes[kVersionOffset] : 0; }
    int Byte8() const { return got > kByte8Offset ? bytes[kByte8Offset] : 0; }
    std::string HostTag() const;
    // A complete header of a version the format defines (2 or 3).
    bool Valid() const { return HasMagic() && Complete() && (Version() == 2 || Version() == 3); }
};

// Reads up to 26 bytes from `in`.
FileHeader ReadFileHeader(const Reader& in);
// The header at the start of `bytes` (`size` of them, any number).
FileHeader FileHeaderOf(const uint8_t* bytes, size_t size);

// Throws StreamError (Empty, NotZeph, ShortHeader, UnknownVersion) unless
// `h` is a complete header of a known version.
void CheckFileHeader(const FileHeader& h);

// How a key fares with a header.
enum class KeyFit {
    Opens,      // the KeyBlock opens: its ContentKey is had
    Wrong,      // a key of the header's kind that does not open it
    OtherKind,  // a KEK for a version-3 header, or a WrappedKeyBlock for version 2
};

// The one way to open a KeyBlock: the key-encryption key for `h`'s version
// from `key`, and with it the KeyBlock; on Opens `content` is keyed with the
// ContentKey. No copy of either key stays behind. A header that is not
// Valid opens with no key.
KeyFit OpenKeyBlock(const FileHeader& h, const KeyArg& key, CipherState& content);

// The same, for a front end that tells a key of the other kind in words:
// throws StreamError (WrongKeyKind) naming the option the version needs;
// true when the key opens it.
bool OpensWith(const FileHeader& h, const KeyArg& key, CipherState& content);

// Checks `h` and opens it; throws StreamError (WrongKey) for a key that
// does not open it.
void OpenFileHeader(const FileHeader& h, const KeyArg& key, CipherState& content);

// The version a header made under `key` has, and the KEK cipher for it
// (rekey: the old and the new key).
int KekOf(const KeyArg& key, CipherState& kek);

// Deciphers the KeyBlock of `header` under `kek`; false (a wrong key) unless
// its padding is zero. On success `content` is keyed with the ContentKey.
bool ContentKeyFromHeader(const CipherState& kek, const HeaderBytes& header, CipherState& content);

// The KeyBlock of `h` deciphered under `kek`; false unless it is one (its
// padding zero).
bool DecipherKeyBlock(const CipherState& kek, const FileHeader& h, int32_t plain[kBlockValues]);

}  // namespace zeph::host
