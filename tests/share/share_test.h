#pragma once
// Helpers shared by the share service's tests.
#include <cstdint>
#include <vector>

#include "share/share.h"
#include "tests/common/engine_environment.h"

// A 20-byte digest made from seed (every seed its own digest).
std::vector<uint8_t> digestOf(uint32_t seed);
// A plan record of that digest.
wHttpShare::FileInfo recordOf(uint32_t seed, uint64_t size = 1000);
