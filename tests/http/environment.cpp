// Name resolution completes through the completion engine, and Winsock needs starting on Windows.
#include <gtest/gtest.h>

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
    shutdownCompletionEngine();
    cleanupNetworking();
  }
};

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace
