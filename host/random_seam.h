// SPDX-License-Identifier: BSD-2-Clause
// A test build's way to make encode's ContentKeys repeatable: with
// ZEPH_RANDOM_SEED=N in the environment, the library draws its random bytes
// from a Mersenne Twister (std::mt19937) seeded with N, one stream for the
// whole process, so the k-th header call gets the k-th 16 bytes. Shipped
// builds leave the system's source in place whatever the environment says.
#pragma once

namespace zeph::host {

// Installs the seeded source once per process, if asked for; a no-op in
// shipped builds.
void UseRandomSeedFromEnvironment();

}  // namespace zeph::host
