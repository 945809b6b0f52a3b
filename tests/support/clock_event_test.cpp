#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "support/clock.h"
#include "support/event.h"

namespace {

// From the same clock as localTime(): std::time may read a coarser clock that lags a tick behind.
tm systemLocalTime() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return *std::localtime(&now);
}

bool sameSecond(const wLocalTime& time, const tm& local) {
  return time.year == local.tm_year + 1900 && time.month == local.tm_mon + 1 && time.day == local.tm_mday &&
         time.dayOfWeek == local.tm_wday && time.hour == local.tm_hour && time.minute == local.tm_min &&
         time.second == local.tm_sec;
}

}  // namespace

TEST(Clock, LocalTimeIsTheSystemsLocalTime) {
  const tm before = systemLocalTime();
  const wLocalTime time = localTime();
  const tm after = systemLocalTime();
  EXPECT_TRUE(sameSecond(time, before) || sameSecond(time, after));
  EXPECT_LT(time.milliseconds, 1000);
}

TEST(Clock, CounterAdvancesAtItsFrequency) {
  EXPECT_GT(CounterFrequency, 0);
  EXPECT_EQ(CounterFrequency, queryCounterFrequency());
  const int64_t start = queryCounter();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t elapsed = queryCounter() - start;
  EXPECT_GE(elapsed * 1000 / CounterFrequency, 15);
}

TEST(Event, StaysSignalledUntilReset) {
  wEvent event;
  EXPECT_FALSE(event.waitFor(0));
  event.set();
  event.wait();
  EXPECT_TRUE(event.waitFor(0));
  event.reset();
  EXPECT_FALSE(event.waitFor(1));
}

// The waiter sleeps in wait() until the event is set, and then wakes. A wake-up that never comes fails
// the test instead of hanging the run: the waiter's state is shared, so it can be left behind.
TEST(Event, WakesAWaitingThread) {
  struct Shared {
    wEvent request, answer;
    std::atomic<bool> requested{false};
    std::atomic<bool> wokeAfterRequest{false};
  };
  const auto shared = std::make_shared<Shared>();
  std::thread waiter([shared] {
    shared->request.wait();
    shared->wokeAfterRequest = shared->requested.load();
    shared->answer.set();
  });
  EXPECT_FALSE(shared->answer.waitFor(50)) << "the waiter went on before the event was set";
  shared->requested = true;
  shared->request.set();
  const bool answered = shared->answer.waitFor(120000);
  EXPECT_TRUE(answered) << "the waiter did not wake";
  if (!answered) {
    waiter.detach();
    return;
  }
  waiter.join();
  EXPECT_TRUE(shared->wokeAfterRequest);
}
