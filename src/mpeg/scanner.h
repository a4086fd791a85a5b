// SPDX-License-Identifier: BSD-2-Clause
// The frame scanner: one walk over a ValueBuffer that finds MPEG audio
// frames, confirms each by the sync of the frame behind it, and hands every
// confirmed frame to a visitor. What happens to a frame (encipher,
// decipher, list) is the visitor's business; the rules of the walk exist
// only here, so every use of them makes the same decisions.
//
// Every read is inside values[0 .. length-1]: a position at or beyond
// `length` reads as the EndMarker.
//
// One walk, two value types: the library's int32 values (a byte or the
// EndMarker, or anything a caller puts there) and plain bytes. A byte holds
// neither the EndMarker nor a value above 255, so on bytes the tests for
// them fold away and the walk makes the same decisions without them.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mpeg/frame.h"

namespace zeph {

// How a frame was confirmed: by the next frame's sync right behind it, by
// ending exactly at the end of the buffer, or by an EndMarker behind it.
enum class Confirmation : uint8_t { NextSync, EndOfBuffer, EndMarker };

// The value types the walk and the cipher are built for.
template <class T>
concept ScanValue = std::is_same_v<T, int32_t> || std::is_same_v<T, uint8_t>;

template <ScanValue T>
inline constexpr bool kByteValues = std::is_same_v<T, uint8_t>;

struct Frame {
    int32_t pos;
    FrameShape shape;
    Confirmation how;
};

// A visitor provides
//   void OnFrame(T* values, const Frame& frame);   // T the buffer's type
// called for each confirmed frame whose block region holds only bytes, in
// increasing position order. It may change values only inside
// [frame.pos + 6, frame.pos + 6 + 16 * blocks): the walk never looks there
// again. Optionally, for listing:
//   void OnValues(int32_t begin, int32_t end);   // passed over one by one
//   void OnReject(int32_t pos, int32_t length);  // a false sync; length is
//                                                // the frame length it
//                                                // announced (0: none)
template <class V>
concept ScanListener = requires(V& v, int32_t a)
{
    v.OnValues(a, a);
    v.OnReject(a, a);
};

namespace scan_detail {

// Result for a buffer that begins 49 44 33: -(10 + size), or -1 when a
// size value is missing or not a byte.
template <ScanValue T>
inline int32_t Id3Result(const T* values, int32_t length)
{
    if (length < 10) return -1;
    if constexpr (!kByteValues<T>)
        for (int i = 6; i < 10; ++i)
            if (values[i] < 0 || values[i] > 255) return -1;
    const int32_t size = int32_t{values[6]} << 21 | int32_t{values[7]} << 14 | int32_t{values[8]} << 7 |
                         (int32_t{values[9]} & 0x7F);
    return -(10 + size);
}

// First position in [from, length) holding 0xFF or the EndMarker, or length.
// Between frames that is usually `from` itself; across other data, 16
// values are tested per step, reading only whole steps inside the range.
inline int32_t NextStop(const int32_t* values, int32_t from, int32_t length)
{
#if defined(__SSE2__)
    if (from < length && values[from] != 0xFF && values[from] != kEndMarker) {
        // Narrowing to 16 bits with signed saturation keeps 0xFF and -1
        // exactly, and no other value becomes either.
        const __m128i ff = _mm_set1_epi16(0xFF), end = _mm_set1_epi16(kEndMarker);
        for (; length - from >= 16; from += 16) {
            const __m128i* p = reinterpret_cast<const __m128i*>(values + from);
            const __m128i ab = _mm_packs_epi32(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
            const __m128i cd = _mm_packs_epi32(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(ab, ff), _mm_cmpeq_epi16(ab, end)),
                                             _mm_or_si128(_mm_cmpeq_epi16(cd, ff), _mm_cmpeq_epi16(cd, end)));
            if (_mm_movemask_epi8(hit) != 0) break;  // the loop below finds which
        }
    }
#endif
    while (from < length && values[from] != 0xFF && values[from] != kEndMarker) ++from;
    return from;
}

#if defined(__SSE2__)
// Whether any of the 16 values at p is not a byte (0-255).
inline bool AnyNonByte16(const int32_t* p)
{
    const __m128i* q = reinterpret_cast<const __m128i*>(p);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                                     _mm_or_si128(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
    return _mm_movemask_epi8(
               _mm_cmpeq_epi32(_mm_and_si128(any, _mm_set1_epi32(~0xFF)), _mm_setzero_si128())) != 0xFFFF;
}

// Whether any of the 16 values at p is the EndMarker. Narrowing twice with
// signed saturation keeps -1 exactly, and no other value becomes -1.
inline bool AnyEndMarker16(const int32_t* p)
{
    const __m128i* q = reinterpret_cast<const __m128i*>(p);
    const __m128i ab = _mm_packs_epi32(_mm_loadu_si128(q), _mm_loadu_si128(q + 1));
    const __m128i cd = _mm_packs_epi32(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_packs_epi16(ab, cd), _mm_set1_epi8(-1))) != 0;
}

// First position in [from, to) where Any16 finds a hit, tested 16 values a
// step: a range of 16 or more ends with a step that overlaps the one before
// it rather than with the rest one by one (its first values were clean).
// On a hit, from is left at the step that holds it, for the exact search.
template <bool (*Any16)(const int32_t*)>
inline bool CleanSteps(const int32_t* values, int32_t& from, int32_t to)
{
    if (to - from < 16) return false;
    for (; to - from >= 16; from += 16)
        if (Any16(values + from)) return false;
    return from == to || !Any16(values + to - 16);
}
#endif

// First position in [from, to) holding a value that is not a byte (0-255),
// or to.
inline int32_t NextNonByte(const int32_t* values, int32_t from, int32_t to)
{
#if defined(__SSE2__)
    if (CleanSteps<AnyNonByte16>(values, from, to)) return to;
#endif
    while (from < to && static_cast<uint32_t>(values[from]) <= 0xFF) ++from;
    return from;
}

// First position in [from, to) holding the EndMarker, or to.
inline int32_t NextEndMarker(const int32_t* values, int32_t from, int32_t to)
{
#if defined(__SSE2__)
    if (CleanSteps<AnyEndMarker16>(values, from, to)) return to;
#endif
    while (from < to && values[from] != kEndMarker) ++from;
    return from;
}

// On bytes a stop is 0xFF alone.
inline int32_t NextStop(const uint8_t* values, int32_t from, int32_t length)
{
    if (from >= length || values[from] == 0xFF) return from;
    const void* hit = std::memchr(values + from, 0xFF, static_cast<size_t>(length - from));
    return hit != nullptr ? static_cast<int32_t>(static_cast<const uint8_t*>(hit) - values) : length;
}
template <ScanValue T>
constexpr bool IsEndMarker(T v)
{
    if constexpr (kByteValues<T>)
        return false;
    else
        return v == kEndMarker;
}

}  // namespace scan_detail

// Scans values[0 .. length-1]. Returns -1 when nothing was passed over,
// -(10 + size) for a leading ID3v2 tag, or the count of positions dealt
// with; see the public header for the exact forms.
template <ScanValue T, class Visitor>
int32_t ScanFrames(T* values, int32_t length, Visitor& visitor)
{
    using scan_detail::IsEndMarker;
    if (length <= 0) return -1;
    const auto at = [values, length](int64_t p) -> int32_t { return p < length ? values[p] : kEndMarker; };

    // The examined position and the count of positions passed over: a
    // leading 0x49 that does not begin a tag header is an ordinary value,
    // so the two never part.
    int32_t done = 0;
    int32_t extra = 0;  // values of a header cut short by an EndMarker

    if (values[0] == 0x49 && at(1) == 0x44 && at(2) == 0x33) return scan_detail::Id3Result(values, length);

    for (;;) {
        extra = 0;
        const int32_t stop = scan_detail::NextStop(values, done, length);
        if constexpr (ScanListener<Visitor>)
            if (stop != done) visitor.OnValues(done, stop);
        done = stop;
        if (done >= length || IsEndMarker(values[done])) break;

        // A sync candidate.
        const int32_t p = done;
        const int32_t b1 = at(int64_t{p} + 1);
        if (b1 == kEndMarker) {
            extra = 1;
            break;
        }
        const int32_t b2 = at(int64_t{p} + 2);
        if (b2 == kEndMarker) {
            extra = 2;
            break;
        }
        FrameShape shape;
        if (!DescribeFrame(b1, b2, shape)) {
            if constexpr (ScanListener<Visitor>) visitor.OnReject(p, 0);
            done = p + 3;  // its three values are never looked at again
            continue;
        }
        const int32_t g = shape.length;
        const int32_t rem = length - done;
        Confirmation how;
        if (rem - 2 < g) {
            // The buffer does not reach two positions past this frame.
            if (rem != g) return length;
            how = Confirmation::EndOfBuffer;
        } else if (values[p + g] == 0xFF && (values[p + g + 1] & 0xE0) == 0xE0) {
            how = Confirmation::NextSync;
        } else if (IsEndMarker(values[p + g])) {
            how = Confirmation::EndMarker;
        } else {
            if constexpr (ScanListener<Visitor>) visitor.OnReject(p, g);
            done = p + 3;
            continue;
        }

        // A confirmed frame. A value that is not a byte in its block region
        // (an EndMarker, say) would be destroyed by encipherment, with
        // three neighbours of its word: leave the frame and stop there.
        const int32_t blockEnd = kBlockOffset + 16 * shape.blocks;
        if constexpr (!kByteValues<T>) {
            const int32_t nonByte = scan_detail::NextNonByte(values + p, kBlockOffset, blockEnd);
            if (nonByte != blockEnd) return done + nonByte;
        }
        visitor.OnFrame(values, Frame{p, shape, how});
        if constexpr (!kByteValues<T>) {
            const int32_t marker = scan_detail::NextEndMarker(values + p, blockEnd, g);
            if (marker != g) return done + marker;
        }

        done += g;
        if (length - done < g) {
            // Fewer positions remain than the frame just handled.
            if constexpr (kByteValues<T>) {
                return done;
            } else {
                const int32_t behind = scan_detail::NextEndMarker(values, done, length);
                return behind != length ? behind : done;
            }
        }
    }
    return done != 0 ? done + extra : -1;
}

}  // namespace zeph
