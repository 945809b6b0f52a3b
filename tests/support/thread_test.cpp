/*
 * Exercises wThread's lifecycle through a subclass that counts its begin, loop and end calls. A
 * task set before start runs once in place of the loop, begin returning false skips both the work
 * and end, and loop returning false ends the thread. The tests also cover restarting an idle
 * thread, ignoring a second start, stop without a thread or from its own thread, and keepAlive
 * holding the object until its thread exits. Completion is observed by polling isRunning.
 */
#include "support/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/event.h"
#include "tests/common/wait_until.h"

namespace {

// Counts the calls of the protocol; loop() sleeps until it is signalled, as the hashing thread does.
class Recorder : public wThread {
public:
  explicit Recorder(bool beginResult = true, bool loopAgain = true)
      : beginResult_(beginResult), loopAgain_(loopAgain) {}
  // Stopping here makes sure the worker has finished touching the counters before they are
  // destroyed.
  ~Recorder() { stop(); }

  bool begin() override {
    ++begins;
    return beginResult_;
  }
  bool loop() override {
    // With loopAgain_ false, loop returns at once without waiting, so each start makes exactly one
    // pass.
    if (loopAgain_) waitForSignal();
    ++loops;
    return loopAgain_;
  }
  void end() override { ++ends; }

  // These are atomic because the worker thread writes them while the test thread reads them.
  std::atomic<int> begins{0}, loops{0}, ends{0};

private:
  const bool beginResult_;
  const bool loopAgain_;
};

// Polls through waitUntil and passes its result on, so the callers can ASSERT on it.
bool idle(const wThread& thread) {
  return waitUntil([&] { return !thread.isRunning(); });
}

}  // namespace

TEST(Thread, RunsATaskOnceInsteadOfTheLoopAndCleansUp) {
  Recorder thread;
  std::atomic<int> runs{0};
  thread.task = [&] { ++runs; };
  thread.start(u"task");
  ASSERT_TRUE(idle(thread));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(thread.begins, 1);
  EXPECT_EQ(thread.loops, 0);
  EXPECT_EQ(thread.ends, 1);
  EXPECT_FALSE(thread.task) << "the thread resets its task";
}

TEST(Thread, LoopsUntilStoppedAndThenEnds) {
  Recorder thread;
  thread.start(u"loop");
  // Waiting for each pass before the next signal keeps the three signals from collapsing into one
  // wake-up.
  for (int signals = 1; signals <= 3; ++signals) {
    thread.signal();
    ASSERT_TRUE(waitUntil([&] { return thread.loops >= signals; }));
  }
  thread.stop();
  EXPECT_FALSE(thread.isRunning());
  // This is at least 3 rather than exactly 3, because stopping can let loop finish one more pass.
  EXPECT_GE(thread.loops, 3);
  EXPECT_EQ(thread.ends, 1);
}

TEST(Thread, EndsWhenLoopReturnsFalseAndCanStartAgain) {
  Recorder thread(true, false);
  thread.start(u"once");
  ASSERT_TRUE(idle(thread));
  thread.start(u"again");
  ASSERT_TRUE(idle(thread));
  EXPECT_EQ(thread.begins, 2);
  EXPECT_EQ(thread.loops, 2);
  EXPECT_EQ(thread.ends, 2);
}

TEST(Thread, BeginReturningFalseSkipsTheWorkAndEnd) {
  Recorder thread(false);
  std::atomic<bool> ran{false};
  thread.task = [&] { ran = true; };
  thread.start(u"refused");
  ASSERT_TRUE(idle(thread));
  EXPECT_EQ(thread.begins, 1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(thread.loops, 0);
  EXPECT_EQ(thread.ends, 0);
}

TEST(Thread, StartWhileRunningStartsNothing) {
  Recorder thread;
  thread.start(u"first");
  // The first thread is still blocked in loop here, so this start is ignored and begin runs only
  // once.
  thread.start(u"second");
  thread.stop();
  EXPECT_EQ(thread.begins, 1);
}

TEST(Thread, StopWithoutThreadAndOnItsOwnThreadDoNotWait) {
  {
    Recorder neverStarted;
    neverStarted.stop();
  }
  wThread thread;
  wEvent stopped;
  thread.task = [&] {
    // Stop called from the thread's own task must not wait for itself, or stopped would never be
    // set.
    thread.stop();
    stopped.set();
  };
  thread.start(u"self");
  stopped.wait();
  EXPECT_TRUE(idle(thread));
}

TEST(Thread, KeepAliveHoldsTheObjectUntilItsThreadEnds) {
  struct Owned : wThread {
    explicit Owned(std::atomic<bool>& destroyed) : destroyed(destroyed) {}
    ~Owned() {
      stop();
      destroyed = true;
    }
    std::atomic<bool>& destroyed;
  };
  std::atomic<bool> destroyed{false};
  wEvent release;
  auto owned = std::make_shared<Owned>(destroyed);
  // The object owns itself, so once the test's pointer is reset, destruction is delayed until the
  // thread drops keepAlive.
  owned->keepAlive = owned;
  owned->task = [&] { release.wait(); };
  owned->start(u"kept");
  owned.reset();
  EXPECT_FALSE(destroyed);
  release.set();
  EXPECT_TRUE(waitUntil([&] { return destroyed.load(); }));
}
