// Name resolution and the server's sockets complete through the completion engine, and Winsock needs
// starting on Windows. Torn down in the entry's order: Winsock cleaned up, live sockets drained (a
// stopped server's listener and connections still finish their last operations), engine joined.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/networking.h"
#include "support/completion_port.h"

namespace {

class EngineEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    startNetworking();
    createCompletionPort();
  }
  void TearDown() override {
    cleanupNetworking();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (LiveSocketCount.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(LiveSocketCount.load(), 0) << "sockets still alive at the end of the tests";
    shutdownCompletionEngine();
  }
};

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace
