#pragma once
// Helpers shared by the share service's tests.
#include <cstdint>
#include <vector>

#include "share/share.h"

// Longest wait for something a test expects to happen; it only stops a broken test from hanging.
constexpr uint32_t kPatience = 60000;

// Waits until every wSocket has been destroyed; false after kPatience.
bool waitForLiveSockets();

// A 20-byte digest made from seed (every seed its own digest).
std::vector<uint8_t> digestOf(uint32_t seed);
// A plan record of that digest.
wHttpShare::FileInfo recordOf(uint32_t seed, uint64_t size = 1000);
