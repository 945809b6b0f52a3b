/*
 * A manual-reset event built from a mutex, a condition variable and a flag. set wakes every waiter
 * and the flag stays true until reset, so a wait that starts after set returns at once.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/event.h"

struct wEvent::State {
  std::mutex lock;
  std::condition_variable changed;
  bool signalled = false;
};

wEvent::wEvent() : state_(std::make_unique<State>()) {}

wEvent::~wEvent() = default;

void wEvent::set() {
  std::lock_guard guard(state_->lock);
  state_->signalled = true;
  state_->changed.notify_all();
}

void wEvent::reset() {
  std::lock_guard guard(state_->lock);
  state_->signalled = false;
}

void wEvent::wait() {
  std::unique_lock guard(state_->lock);
  state_->changed.wait(guard, [this] { return state_->signalled; });
}

bool wEvent::waitFor(uint32_t milliseconds) {
  std::unique_lock guard(state_->lock);
  // Returns the predicate's value, so a set that lands just as the time runs out still counts as
  // signalled.
  return state_->changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return state_->signalled; });
}
