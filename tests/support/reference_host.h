// SPDX-License-Identifier: BSD-2-Clause
// The simplest correct host: hands over the whole rest of the stream on
// every call and re-calls from each result, skipping a tag on a negative
// result and stopping on -1 with the rest left as it is.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace zeph::test {

template <class Call>
void RunWholeStreamHost(std::vector<int32_t>& stream, Call&& call)
{
    size_t off = 0;
    while (off < stream.size()) {
        const int32_t r = call(stream.data() + off, static_cast<int32_t>(stream.size() - off));
        if (r == -1) break;
        if (r == 0 || r > static_cast<int32_t>(stream.size() - off))
            throw std::logic_error("chunk call returned " + std::to_string(r));
        off += r <= -10 ? static_cast<size_t>(-static_cast<int64_t>(r)) : static_cast<size_t>(r);
    }
}

inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zeph::test
