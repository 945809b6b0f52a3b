#pragma once
// The process-wide completion engine of a test program whose code resolves names or runs sockets through
// it (Winsock started too, on Windows): created before the first test and torn down after the last in
// the entry's order (Winsock cleaned up, live sockets drained, engine joined). A program registers it
// once with ::testing::AddGlobalTestEnvironment(new EngineEnvironment).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Longest wait for something a test expects to happen; it only stops a broken test from hanging.
constexpr uint32_t kPatience = 60000;

// Waits (1 ms polls, as the entry does) until every wSocket has been destroyed; false after kPatience.
bool waitForLiveSockets();

// The SHA-1 of bytes, as bytes and as 40 upper-case hexadecimal digits.
std::vector<uint8_t> sha1Of(std::string_view bytes);
std::string hexSha1(std::string_view bytes);

class EngineEnvironment : public ::testing::Environment {
public:
  void SetUp() override;
  void TearDown() override;
};
