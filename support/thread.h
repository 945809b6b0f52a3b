#pragma once
// wThread: a named worker thread with a manual-reset stop event that runs a task once or a loop of
// virtual calls until it is asked to stop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "support/event.h"

class wThread {
public:
  wThread();
  // Not virtual: owners destroy the concrete object. Stops and joins a running thread.
  ~wThread();
  wThread(const wThread&) = delete;
  wThread& operator=(const wThread&) = delete;

  virtual bool loop();   // one iteration; true to be called again
  virtual bool begin();  // false skips the work and end()
  virtual void end();

  // Starts the thread with a display name (cut to 63 units; empty leaves it unnamed). Throws when the
  // thread cannot be created.
  void start(std::u16string_view displayName);
  bool isRunning() const;
  // Waits without a time limit for stopEvent, then resets it.
  void waitForSignal();
  // Signals stopEvent (wakes the thread).
  void signal();
  // Sets stopRequested, signals and waits for the thread to end; nothing when no thread runs.
  void stop();

  std::function<void()> task;
  std::shared_ptr<void> keepAlive;

protected:
  wEvent stopEvent;
  std::atomic<bool> stopRequested{false};

private:
  struct Native;
  static void run(wThread* self);
  std::unique_ptr<Native> thread_;
  std::atomic<uint32_t> threadId_{0};
  char16_t name_[64] = {};
};

// Names the calling thread for debuggers (SetThreadDescription, or the naming exception).
void SetThreadName(std::u16string_view name);
