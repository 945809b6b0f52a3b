#include "support/thread.h"

#include <algorithm>
#include <utility>

#include "crash/crash.h"

void* ThreadDescriptionEntry = nullptr;

namespace {
constexpr size_t kNameLimit = 63;
}

wThread::~wThread() { stop(); }

bool wThread::loop() { return false; }

bool wThread::begin() { return true; }

void wThread::end() {}

void wThread::start(std::u16string_view displayName) {
  std::lock_guard guard(threadLock_);
  if (thread_) return;
  stopEvent.reset();
  stopRequested = false;
  const std::u16string_view name = displayName.substr(0, std::min(displayName.find(u'\0'), kNameLimit));
  std::fill(std::begin(name_), std::end(name_), u'\0');
  std::copy(name.begin(), name.end(), name_);
  // The lock is held until thread_ is stored, so a thread that ends at once finds it.
  thread_ = createThread(this);
}

bool wThread::isRunning() const {
  std::lock_guard guard(threadLock_);
  return thread_.has_value();
}

void wThread::waitForSignal() {
  stopEvent.wait();
  stopEvent.reset();
}

void wThread::signal() { stopEvent.set(); }

void wThread::stop() {
  std::optional<wNativeThread> thread;
  {
    std::lock_guard guard(threadLock_);
    if (!thread_) return;
    stopRequested = true;
    if (!isCurrentThread(*thread_)) thread = std::exchange(thread_, std::nullopt);
  }
  stopEvent.set();
  if (thread) joinThread(*thread);
}

void wThread::run(wThread* self) {
  prepareThreadForCrashes();
  if (self->name_[0]) SetThreadName(self->name_);
  self->work();
  // The task and keepAlive leave the object before the thread lets go of it: releasing keepAlive may
  // destroy the object, and an owner that finds no thread running may destroy it too.
  std::function<void()> task = std::move(self->task);
  std::shared_ptr<void> keepAlive = std::move(self->keepAlive);
  self->releaseOwnThread();
  task = nullptr;
  keepAlive.reset();
}

void wThread::work() {
  if (!begin()) return;
  if (task) {
    task();
  } else {
    while (!stopRequested && loop()) {
    }
  }
  end();
}

// Unless stop() has taken the handle to wait for this thread, the thread closes it itself.
void wThread::releaseOwnThread() {
  std::optional<wNativeThread> thread;
  {
    std::lock_guard guard(threadLock_);
    stopRequested = false;
    std::fill(std::begin(name_), std::end(name_), u'\0');
    thread = std::exchange(thread_, std::nullopt);
  }
  if (thread) detachThread(*thread);
}
