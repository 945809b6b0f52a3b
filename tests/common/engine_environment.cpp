/*
 * Sets up the process-wide networking and completion engine around a test program's run, and
 * offers SHA-1 helpers for comparing digests. TearDown's order matters: networking is cleaned up
 * first, then every live socket must drain before the engine shuts down.
 */
#include "tests/common/engine_environment.h"

#include <chrono>
#include <thread>

#include "net/networking.h"
#include "support/completion_port.h"
#include "support/text.h"
#include "support/thread.h"

bool waitForLiveSockets() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatience);
  // Polls the live-socket counter each millisecond; the deadline is only checked while sockets
  // remain, so a count of zero returns true at once.
  while (LiveSocketCount.load() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<uint8_t> sha1Of(std::string_view bytes) {
  Sha1Context context;
  sha1Init(context);
  sha1Update(context, bytes.data(), static_cast<uint32_t>(bytes.size()));
  const Sha1Digest digest = sha1Final(context);
  return {digest.begin(), digest.end()};
}

std::string hexSha1(std::string_view bytes) { return toUtf8(toHex(sha1Of(bytes))); }

void EngineEnvironment::SetUp() {
  findThreadDescription();
  startNetworking();
  createCompletionPort();
}

void EngineEnvironment::TearDown() {
  cleanupNetworking();
  // A stopped server's listener and connections still finish their last operations.
  EXPECT_TRUE(waitForLiveSockets()) << "sockets still alive at the end of the tests";
  shutdownCompletionEngine();
}
