// The process-wide completion engine of the test program: created once before the first test and torn
// down after the last, in the entry's order (Winsock cleaned up, live sockets drained, engine joined);
// and the tests' means of restarting it and of holding it at a worker's start.
#include <gtest/gtest.h>

#include <atomic>

#include "net/networking.h"
#include "support/completion_port.h"
#include "support/event.h"
#include "support/thread.h"
#include "tests/common/engine_environment.h"
#include "tests/net/net_test.h"

namespace {

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// The one start that a HeldWorkerStart holds.
struct Hold {
  std::atomic<bool> armed{false};
  wEvent reached;
  wEvent released;
};
Hold TheHold;

void holdStarter(int64_t) {
  if (!TheHold.armed.exchange(false)) return;
  TheHold.reached.set();
  TheHold.released.waitFor(kPatience);
}

}  // namespace

void restartEngine() {
  ASSERT_TRUE(waitForLiveSockets());
  shutdownCompletionEngine();
  createCompletionPort();
}

HeldWorkerStart::HeldWorkerStart() {
  TheHold.reached.reset();
  TheHold.released.reset();
  TheHold.armed = true;
  AfterWorkerCreated = holdStarter;
}

HeldWorkerStart::~HeldWorkerStart() {
  release();
  AfterWorkerCreated = nullptr;
  TheHold.armed = false;
}

bool HeldWorkerStart::reached() { return TheHold.reached.waitFor(kPatience); }

void HeldWorkerStart::release() { TheHold.released.set(); }
