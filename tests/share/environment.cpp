// The share's sockets complete through the completion engine.
#include "tests/common/engine_environment.h"
#include "tests/share/share_test.h"

namespace {

// Registering at namespace scope has googletest set the engine up before any test runs and tear it
// down after the last.
const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace

std::vector<uint8_t> digestOf(uint32_t seed) {
  std::vector<uint8_t> digest(20);
  // Byte i is seed byte i % 4 plus 7i, truncated to 8 bits: seed 1 starts 1, 7, 14, 21.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>((seed >> (8 * (i % 4))) + i * 7);
  return digest;
}

wHttpShare::FileInfo recordOf(uint32_t seed, uint64_t size) { return {digestOf(seed), u"", size}; }
