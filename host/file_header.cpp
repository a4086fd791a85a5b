// SPDX-License-Identifier: BSD-2-Clause
#include "file_header.h"

#include <algorithm>
#include <cstring>

#include "error.h"
#include "header/key_block.h"

namespace zeph::host {
namespace {

// Reads a file's first 26 bytes, checks them and deciphers the KeyBlock into a keyed content
// cipher. ReadFileHeader and FileHeaderOf count the bytes really present in got, and the checks
// rest on that count. OpenFileHeader runs CheckFileHeader, then OpensWith, which goes through
// OpenKeyBlock: KekOf makes the cipher for the key, and ContentKeyFromHeader uses it and lets the
// zero padding decide whether the key fits.
constexpr uint8_t kMagic[4] = {'Z', 'E', 'P', 'H'};

}  // namespace

const char* HostTagOf(int version)
{
    return version == 2 ? "ZORA" : "VERI";
}

bool FileHeader::HasMagic() const
{
    // Needs only four bytes, not a complete header, so that a file cut after its magic can be told
    // from one that is not Zeph at all.
    return got >= sizeof kMagic && std::memcmp(bytes.data(), kMagic, sizeof kMagic) == 0;
}

std::string FileHeader::HostTag() const
{
    // A short header gives as much of the tag as was read: with got 6, end is 6 and two characters
    // come back; with got 4 or less, none.
    const size_t end = std::min(got, kHostTagOffset + kHostTagSize);
    if (end <= kHostTagOffset) return "";
    return std::string(bytes.begin() + kHostTagOffset, bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

FileHeader ReadFileHeader(const Reader& in)
{
    FileHeader h;
    // A reader may return fewer bytes than asked for, so only a 0 ends the loop early; got then
    // stays below 26.
    while (h.got < h.bytes.size()) {
        const size_t n = in(h.bytes.data() + h.got, h.bytes.size() - h.got);
        if (n == 0) break;
        h.got += n;
    }
    return h;
}

FileHeader FileHeaderOf(const uint8_t* bytes, size_t size)
{
    FileHeader h;
    h.got = std::min(size, h.bytes.size());
    std::memcpy(h.bytes.data(), bytes, h.got);
    return h;
}

void CheckFileHeader(const FileHeader& h)
{
    // The order picks the error: no bytes is Empty, three bytes are NotZeph, "ZEPH" and six more
    // are ShortHeader. The version is judged only once the header is complete.
    if (h.got == 0) throw StreamError("empty file", ErrorCode::Empty);
    if (!h.HasMagic()) throw StreamError("not a Zeph file", ErrorCode::NotZeph);
    if (!h.Complete())
        throw StreamError("shorter than the 26-byte Zeph header (" + std::to_string(h.got) + " bytes)",
                          ErrorCode::ShortHeader);
    if (h.Version() != 2 && h.Version() != 3)
        throw StreamError("unknown version " + std::to_string(h.Version()), ErrorCode::UnknownVersion);
}

bool DecipherKeyBlock(const CipherState& kek, const FileHeader& h, int32_t plain[kBlockValues])
{
    int32_t field[kBlockValues];
    for (int i = 0; i < kBlockValues; ++i) field[i] = h.bytes[kKeyBlockOffset + static_cast<size_t>(i)];
    DecryptBlock(kek, 16, field, plain);  // all sixteen rounds
    // plain is filled even when this returns false, so the caller has to wipe it either way.
    for (int i = 0; i < kKeyBlockPadding; ++i)
        if (plain[i] != 0) return false;
    return true;
}

bool ContentKeyFromHeader(const CipherState& kek, const HeaderBytes& header, CipherState& content)
{
    FileHeader h;
    h.bytes = header;
    h.got = header.size();
    int32_t plain[kBlockValues];
    const bool opens = DecipherKeyBlock(kek, h, plain);
    // content is touched only when the padding is zero, so a key that fails leaves the caller's
    // cipher state as it was.
    if (opens) {
        uint8_t keyString[kKeyStringSize] = {};
        SpellKeyBytes(plain, keyString);
        SetKey(keyString, content);
        SecureWipe(keyString, sizeof keyString);
    }
    SecureWipe(plain, sizeof plain);
    return opens;
}

int KekOf(const KeyArg& key, CipherState& kek)
{
    if (key.kind == KeyArg::Kind::Kek) {
        KekState(key.hex, kek);
        return 2;
    }
    if (key.kind != KeyArg::Kind::Wrapped) throw StreamError("no key given", ErrorCode::Usage);
    // The holder wipes the parsed block when it goes, also if the unwrap throws.
    const Wiped<Block> wrapped(ParseBlock(key.hex));
    UnwrapKek(wrapped.value, kek);
    return 3;
}

KeyFit OpenKeyBlock(const FileHeader& h, const KeyArg& key, CipherState& content)
{
    if (!h.Valid()) return KeyFit::Wrong;
    // Stops at the first key that opens, which is the one content is keyed with. Rings inside a
    // ring are skipped, so the recursion goes one level deep.
    if (key.kind == KeyArg::Kind::Ring) {
        // Keys of the other kind cannot open it; none of the ring's opening
        // it is a wrong key, whatever their kinds.
        for (const KeyArg& k : key.ring)
            if (k.kind != KeyArg::Kind::Ring && OpenKeyBlock(h, k, content) == KeyFit::Opens)
                return KeyFit::Opens;
        return KeyFit::Wrong;
    }
    const bool kek = key.kind == KeyArg::Kind::Kek;
    // Valid has left only versions 2 and 3, so "not 2" means 3 here. A KEK with version 3 compares
    // false with true and is OtherKind; with version 2 both are true and it goes on.
    if (key.kind == KeyArg::Kind::None || (h.Version() == 2) != kek) return KeyFit::OtherKind;
    Wiped<CipherState> state;
    KekOf(key, state.value);
    return ContentKeyFromHeader(state.value, h.bytes, content) ? KeyFit::Opens : KeyFit::Wrong;
}

bool OpensWith(const FileHeader& h, const KeyArg& key, CipherState& content)
{
    const KeyFit fit = OpenKeyBlock(h, key, content);
    if (fit == KeyFit::OtherKind)
        throw StreamError(h.Version() == 2 ? "a version-2 file: give its key with --kek, not --wrapped-key"
                                           : "a version-3 file: give its key with --wrapped-key, not --kek",
                          ErrorCode::WrongKeyKind);
    return fit == KeyFit::Opens;
}

void OpenFileHeader(const FileHeader& h, const KeyArg& key, CipherState& content)
{
    // Must come first: OpenKeyBlock answers Wrong for a malformed header too, which would
    // otherwise be reported as a wrong key.
    CheckFileHeader(h);
    // A WrappedKeyBlock is unwrapped with the build's MasterKey: one made
    // by a build with another MasterKey is a well-formed block that opens
    // nothing here.
    if (!OpensWith(h, key, content))
        throw StreamError(h.Version() == 3
                              ? "wrong key (or a WrappedKeyBlock from a build with another "
                                "MasterKey: this build's zeph wrap-key makes one that opens here)"
                              : "wrong key",
                          ErrorCode::WrongKey);
}

}  // namespace zeph::host
