#pragma once
// Uniform shuffles driven by a 32-bit Mersenne Twister seeded from the system's random source.
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

// A uniform integer in [0, bound] by rejection sampling on the generator's 32-bit outputs.
inline uint32_t uniformUpTo(std::mt19937& generator, uint32_t bound) {
  const uint64_t range = uint64_t{bound} + 1;
  const uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % range);
  uint64_t draw;
  do {
    draw = generator();
  } while (draw >= limit);
  return static_cast<uint32_t>(draw % range);
}

// Fisher-Yates from the second position to the last; lists of zero or one item are left alone.
template <typename T>
void shuffleItems(std::vector<T>& items) {
  if (items.size() < 2) return;
  std::mt19937 generator(std::random_device{}());
  for (size_t i = 1; i < items.size(); ++i) {
    const size_t j = uniformUpTo(generator, static_cast<uint32_t>(i));
    if (j != i) std::swap(items[i], items[j]);
  }
}
