// SPDX-License-Identifier: BSD-2-Clause
// The keys the program's tests encode and decode under (the ones the
// documentation's examples use too), and the fixtures' folder.
#pragma once

#include <string>

namespace zeph::test {

inline const std::string kKek = "5EC0DE7A11";
#ifdef ZEPH_TEST_FIXTURES
inline const std::string kFixtures = ZEPH_TEST_FIXTURES;
#endif

}  // namespace zeph::test
