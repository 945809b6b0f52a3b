#pragma once
// The two SHA-1 compression functions behind sha1Update and the driver that takes either, so that each
// can be exercised on its own.
#include <cstddef>
#include <cstdint>

#include "support/text.h"

// Runs the compression function over `count` consecutive 64-byte blocks (any alignment).
using Sha1Blocks = void (*)(uint32_t state[5], const uint8_t* blocks, size_t count);

void sha1BlocksPortable(uint32_t state[5], const uint8_t* blocks, size_t count);
// Needs the CPU's SHA extensions with SSSE3 and SSE4.1 (see cpuHasShaExtensions).
void sha1BlocksShaNi(uint32_t state[5], const uint8_t* blocks, size_t count);
bool cpuHasShaExtensions();

void sha1Update(Sha1Context& context, const void* bytes, uint32_t length, Sha1Blocks compress);
Sha1Digest sha1Final(Sha1Context& context, Sha1Blocks compress);
