// SPDX-License-Identifier: BSD-2-Clause
// Keys as the host sees them: the user's hex arguments, the version-3 wrap
// under this build's MasterKey, and the ContentKey a FileHeader carries.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cipher/twofish.h"
#include "header/header.h"
#include "secret.h"
#include "support/secure_wipe.h"

namespace zeph::host {

// The key the user gave: a key-encryption key (version 2) or a
// WrappedKeyBlock (version 3), as checked hex digits.
// A Ring is several keys of either kind, as a key file of the user's
// holds them: each is tried in turn, and the KeyBlock check tells which one
// opens a header.
struct KeyArg {
    enum class Kind { None, Kek, Wrapped, Ring } kind = Kind::None;
    Secret hex;
    std::vector<KeyArg> ring = {};
};

inline constexpr int kKekDigits = 10;
inline constexpr int kWrappedDigits = 32;

using HeaderBytes = std::array<uint8_t, kHeaderValues>;
using Block = std::array<uint8_t, kBlockValues>;

// Throws UsageError, naming `option`, unless `value` is exactly `digits`
// hex digits.
void CheckHex(std::string_view value, int digits, const std::string& option);

// 32 hex digits as the 16 bytes they spell.
Block ParseBlock(std::string_view hex);

// The cipher keyed by a key-encryption key given as ten hex digits.
CipherState KekState(std::string_view kek);
// The same into `state`, leaving no copy behind.
void KekState(std::string_view kek, CipherState& state);

// The key-encryption key a WrappedKeyBlock carries under the MasterKey,
// found by the library's own unwrap.
CipherState UnwrapKek(const Block& wrapped);
void UnwrapKek(const Block& wrapped, CipherState& state);

// A WrappedKeyBlock for `kek` under the MasterKey, into `out` (the
// caller's holder, so that no copy is left on the stack): eleven random
// bytes and the five bytes of the key. Throws std::runtime_error if the
// random source fails.
void WrapKek(std::string_view kek, Block& out);

// Upper-case hex digits, with room for a line end after them, so that a
// key's line is never copied by a reallocation.
std::string ToHex(const uint8_t* bytes, size_t count);

}  // namespace zeph::host
