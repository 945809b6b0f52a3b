// The completion engine on its own: hand-posted completions, the on-demand growth of the worker pool,
// and the shutdown that joins every worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <functional>
#include <thread>
#include <vector>

#include "support/completion_port.h"
#include "support/event.h"
#include "tests/net/net_test.h"

namespace {

// A hand-made operation whose handling is a test's own code.
struct Probe : wIoContext {
  std::function<void(Probe&)> run;
  int handled = 0;
};

void runProbe(wIoContext* context) {
  auto* probe = static_cast<Probe*>(context);
  probe->run(*probe);
}

TEST(Engine, StartsAWorkerWhenEveryWorkerIsBusy) {
  restartEngine();
  ASSERT_EQ(CompletionPort.threadCount.load(), 0);

  wEvent firstRunning, release, firstDone, secondDone;
  std::thread::id firstThread, secondThread;
  std::string firstName, secondName;
  int64_t threadsSeenBySecond = 0;

  Probe first;
  first.run = [&](Probe&) {
    firstThread = std::this_thread::get_id();
    firstName = currentThreadName();
    firstRunning.set();
    release.wait();
    firstDone.set();
  };
  postCompletion(runProbe, &first);
  firstRunning.wait();

  // The only idle worker is the one that worker 0 started when it picked up the first completion;
  // picking up this one makes it busy too, so it starts a third worker before running the handler.
  Probe second;
  second.run = [&](Probe&) {
    secondThread = std::this_thread::get_id();
    secondName = currentThreadName();
    threadsSeenBySecond = CompletionPort.threadCount.load();
    secondDone.set();
  };
  postCompletion(runProbe, &second);
  secondDone.wait();
  release.set();
  firstDone.wait();

  EXPECT_NE(firstThread, secondThread);
  EXPECT_EQ(threadsSeenBySecond, 3);
  if (!firstName.empty()) {
    EXPECT_EQ(firstName, "wIocp #0");
    EXPECT_EQ(secondName, "wIocp #1");
  }
}

// A worker takes completions as soon as its thread runs, possibly before its starter has gone on: it
// must already count as started then, or its check "every worker busy" compares against too few
// workers and starts none. Here two handlers wait for a third completion, and the start of the second
// worker is held until that worker has picked up a completion of its own.
TEST(Engine, AWorkerThatRunsBeforeItsStarterGoesOnStillStartsTheNext) {
  restartEngine();
  ensureWorker();
  wEvent secondRunning, thirdHandled;
  wEvent done[3];
  Probe probes[3];
  for (Probe& probe : probes) {
    probe.run = [&](Probe& self) {
      const size_t index = &self - probes;
      if (index == 1) secondRunning.set();
      if (index == 2) thirdHandled.set();
      else thirdHandled.waitFor(kPatience);
      done[index].set();
    };
  }
  {
    HeldWorkerStart held;
    postCompletion(runProbe, &probes[0]);
    ASSERT_TRUE(held.reached());  // worker 0, busy with the first completion, is starting worker 1
    postCompletion(runProbe, &probes[1]);
    EXPECT_TRUE(secondRunning.waitFor(kPatience));
  }
  postCompletion(runProbe, &probes[2]);
  EXPECT_TRUE(thirdHandled.waitFor(kPatience)) << "no worker was left for the third completion";
  thirdHandled.set();
  for (wEvent& event : done) ASSERT_TRUE(event.waitFor(kPatience));
}

// Workers started for a burst leave once the engine has had nothing to do for the idle limit, but one
// always stays, and what is posted afterwards is still handled.
TEST(Engine, WorkersStartedForABurstLeaveAfterAQuietSpell) {
  restartEngine();
  IdleWorkerMilliseconds = 100;
  constexpr int kBlocked = 4;
  wEvent release;
  std::atomic<int> running{0};
  Probe probes[kBlocked];
  for (Probe& probe : probes) {
    probe.run = [&](Probe&) {
      ++running;
      release.wait();
    };
    postCompletion(runProbe, &probe);
  }
  while (running.load() < kBlocked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(CompletionPort.threadCount.load(), kBlocked + 1);
  release.set();

  const auto workersLeft = [] {
    std::lock_guard<std::mutex> lock(CompletionPort.lock);
    return CompletionPort.workers.size();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatience);
  while ((CompletionPort.threadCount.load() != 1 || workersLeft() != 1) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(CompletionPort.threadCount.load(), 1);
  EXPECT_EQ(workersLeft(), 1u);
  if (!currentThreadName().empty()) {
    EXPECT_EQ(countThreadsNamedLike("wIocp #"), 1);
  }

  wEvent handled;
  Probe after;
  after.run = [&](Probe&) { handled.set(); };
  postCompletion(runProbe, &after);
  EXPECT_TRUE(handled.waitFor(kPatience));
  IdleWorkerMilliseconds = 30000;
}

TEST(Engine, HandlesEveryPostOnceWithTheContextPosted) {
  constexpr int kPosters = 4;
  constexpr int kPostsEach = 500;
  std::vector<Probe> probes(kPosters * kPostsEach);
  std::atomic<int> handled{0};
  wEvent allHandled;
  const int total = static_cast<int>(probes.size());
  for (Probe& probe : probes) {
    probe.run = [&handled, &allHandled, total](Probe& self) {
      self.handled += 1;
      // Once the count is taken the test may end and free this function: nothing of it is read after.
      std::atomic<int>& count = handled;
      wEvent& done = allHandled;
      const int all = total;
      if (count.fetch_add(1) + 1 == all) done.set();
    };
  }
  std::vector<std::thread> posters;
  for (int poster = 0; poster < kPosters; ++poster) {
    posters.emplace_back([&, poster] {
      for (int i = 0; i < kPostsEach; ++i) postCompletion(runProbe, &probes[poster * kPostsEach + i]);
    });
  }
  for (std::thread& poster : posters) poster.join();
  allHandled.wait();
  for (const Probe& probe : probes) ASSERT_EQ(probe.handled, 1);
}

TEST(Engine, ShutdownLetsARunningHandlerFinishAndJoinsEveryWorker) {
  restartEngine();
  wEvent running, release;
  std::atomic<bool> finished{false};
  Probe blocking;
  blocking.run = [&](Probe&) {
    running.set();
    release.wait();
    finished = true;
  };
  postCompletion(runProbe, &blocking);
  running.wait();
  const int64_t started = CompletionPort.threadCount.load();

  std::thread teardown(shutdownCompletionEngine);
  // Once the port is cleared no worker can start any more; the handler is still inside.
  while (CompletionPort.port.load() != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(finished);
  release.set();
  teardown.join();

  EXPECT_TRUE(finished);
  EXPECT_GE(started, 2);
  EXPECT_EQ(CompletionPort.threadCount.load(), started);
  EXPECT_TRUE(CompletionPort.workers.empty());
  EXPECT_THROW(postCompletion(runProbe, &blocking), uint32_t);
  EXPECT_EQ(countThreadsNamedLike("wIocp #"), 0);

  createCompletionPort();
}

}  // namespace
