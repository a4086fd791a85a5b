// SPDX-License-Identifier: BSD-2-Clause
// The two value types the library's scanner and cipher are built for (the
// exported call's int32 values and the hosts' bytes), for typed tests that
// run the same cases on both roads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace zeph::test {

using Roads = ::testing::Types<int32_t, uint8_t>;

// Test names "Int32" and "Bytes".
class RoadNames {
public:
    template <class T>
    static std::string GetName(int)
    {
        return std::is_same_v<T, uint8_t> ? "Bytes" : "Int32";
    }
};

}  // namespace zeph::test
