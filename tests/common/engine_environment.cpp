#include "tests/common/engine_environment.h"

#include <chrono>
#include <thread>

#include "net/networking.h"
#include "support/completion_port.h"

void EngineEnvironment::SetUp() {
  startNetworking();
  createCompletionPort();
}

void EngineEnvironment::TearDown() {
  cleanupNetworking();
  // A stopped server's listener and connections still finish their last operations.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (LiveSocketCount.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(LiveSocketCount.load(), 0) << "sockets still alive at the end of the tests";
  shutdownCompletionEngine();
}
