// SPDX-License-Identifier: BSD-2-Clause
// Twofish known answers in this library's byte order (each 4-value group is
// one word, most significant value first), shared by the unit tests and the
// Windows host of the DLL.
#pragma once

namespace zeph::test {

struct TwofishAnswer {
    const char* name;
    const char* key;  // the key string; nullptr: the unkeyed (all-zero) state
    const char* plain;
    const char* cipher;
};

// Where each answer comes from:
//  - the empty key string keys the all-zero key: the standard's first
//    chained known answer (9F589F5C F6122C32 ..., I=1), bytes of each word
//    reversed;
//  - key string 0123456789 (key bytes 01 23 45 67 89, then zeros) on the
//    counting block was computed with nettle; cipher_test's
//    ReducedRoundsAgreeWithNettle recomputes it;
//  - the unkeyed state, by hand: with every table and subkey zero a round
//    only turns R2 right and R3 left by one bit, so after 16 rounds each
//    word has turned by one byte and the halves have swapped; all zeros
//    stay zeros.
inline constexpr TwofishAnswer kTwofishAnswers[] = {
    {"empty key string", "", "00000000 00000000 00000000 00000000", "5C9F589F 322C12F6 2FECBFB6 5AC3E82A"},
    {"digits 0-9", "0123456789", "00010203 04050607 08090A0B 0C0D0E0F",
     "8A98D5A9 3261FFB8 1D192984 29E3A228"},
    {"unkeyed", nullptr, "00010203 04050607 08090A0B 0C0D0E0F", "0B08090A 0D0E0F0C 03000102 05060704"},
    {"unkeyed zeros", nullptr, "00000000 00000000 00000000 00000000", "00000000 00000000 00000000 00000000"},
};

}  // namespace zeph::test
