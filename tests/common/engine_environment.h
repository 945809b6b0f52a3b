#pragma once
// The process-wide completion engine of a test program whose code resolves names or runs sockets through
// it (Winsock started too, on Windows): created before the first test and torn down after the last in
// the entry's order (Winsock cleaned up, live sockets drained, engine joined). A program registers it
// once with ::testing::AddGlobalTestEnvironment(new EngineEnvironment).
#include <gtest/gtest.h>

class EngineEnvironment : public ::testing::Environment {
public:
  void SetUp() override;
  void TearDown() override;
};
