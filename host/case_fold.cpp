// SPDX-License-Identifier: BSD-2-Clause
#include "case_fold.h"

#include <cstdint>

namespace zeph::host {
namespace {

char32_t Upper(char32_t c)
{
    if (c >= U'a' && c <= U'z') return c - 0x20;
    if (c < 0x80) return c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    if (c == 0xFF) return 0x178;
    // Latin Extended-A: pairs of upper and lower case, the lower one odd
    // up to U+0137 and from U+014A, even in between and from U+0179.
    if ((c >= 0x100 && c <= 0x137 && c != 0x131) || (c >= 0x14A && c <= 0x177)) return c & ~char32_t{1};
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) == 0 ? c - 1 : c;
    if (c == 0x3C2) return 0x3A3;  // final sigma
    if (c >= 0x3B1 && c <= 0x3C9) return c - 0x20;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

void Append(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string FoldedCase(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const auto b = static_cast<uint8_t>(name[i]);
        // Only the letters folded here, all below U+0800: two-byte forms.
        if (b >= 0xC2 && b <= 0xDF && i + 1 < name.size() &&
            (static_cast<uint8_t>(name[i + 1]) & 0xC0) == 0x80) {
            const char32_t c = (char32_t{b} & 0x1F) << 6 | (static_cast<uint8_t>(name[i + 1]) & 0x3F);
            Append(out, Upper(c));
            i += 2;
            continue;
        }
        out += b < 0x80 ? static_cast<char>(Upper(b)) : name[i];
        ++i;
    }
    return out;
}

}  // namespace zeph::host
