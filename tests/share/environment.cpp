// The process-wide completion engine of the test program: created once before the first test and torn
// down after the last, in the entry's order (Winsock cleaned up, live sockets drained, engine joined).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/networking.h"
#include "support/completion_port.h"
#include "support/thread.h"
#include "tests/share/share_test.h"

namespace {

class EngineEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    findThreadDescription();
    startNetworking();
    createCompletionPort();
  }
  void TearDown() override {
    cleanupNetworking();
    waitForLiveSockets();
    shutdownCompletionEngine();
  }
};

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace

bool waitForLiveSockets() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatience);
  while (LiveSocketCount.load() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<uint8_t> digestOf(uint32_t seed) {
  std::vector<uint8_t> digest(20);
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>((seed >> (8 * (i % 4))) + i * 7);
  return digest;
}

wHttpShare::FileInfo recordOf(uint32_t seed, uint64_t size) { return {digestOf(seed), u"", size}; }
