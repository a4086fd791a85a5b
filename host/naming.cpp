// SPDX-License-Identifier: BSD-2-Clause
#include "naming.h"

#include <cctype>

namespace zeph::host {
namespace {

// What ends a folder's name in a path: Windows takes both separators.
#if defined(_WIN32)
constexpr char kSeparators[] = "/\\";
#else
constexpr char kSeparators[] = "/";
#endif

// The last part of a path.
std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of(kSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWithNoCase(const std::string& s, const std::string& end)
{
    if (s.size() < end.size()) return false;
    for (size_t i = 0; i < end.size(); ++i) {
        const char c = s[s.size() - end.size() + i];
        if (std::tolower(static_cast<unsigned char>(c)) != end[i]) return false;
    }
    return true;
}

// Whether a file's name has an ending of its own: a dot after its first
// character.
bool HasEnding(const std::string& name)
{
    const size_t dot = BaseName(name).find_last_of('.');
    return dot != std::string::npos && dot > 0;
}

}  // namespace

std::string EncodedName(const std::string& in)
{
    if (EndsWithNoCase(BaseName(in), ".zeph")) return "";
    const std::string base = BaseName(in);
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".mp3") == 0)
        return in.substr(0, in.size() - 4) + ".zeph";
    return in + ".zeph";
}

std::string DecodedName(const std::string& in)
{
    const std::string base = BaseName(in);
    if (base.size() <= 5 || !EndsWithNoCase(base, ".zeph")) return "";
    const std::string stem = in.substr(0, in.size() - 5);
    return HasEnding(stem) ? stem : stem + ".mp3";
}

}  // namespace zeph::host
