#pragma once
// wThread: a named worker thread with a manual-reset stop event that runs a task once or a loop of
// virtual calls until it is asked to stop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "support/event.h"
#include "support/native.h"

class wThread {
public:
  wThread() = default;
  // Not virtual: owners destroy the concrete object. Stops and joins a running thread; a derived class
  // whose loop() must not run on a half-destroyed object calls stop() in its own destructor.
  ~wThread();
  wThread(const wThread&) = delete;
  wThread& operator=(const wThread&) = delete;

  virtual bool loop();   // one iteration; true to be called again
  virtual bool begin();  // false skips the work and end()
  virtual void end();

  // Starts the thread with a display name (cut to 63 units; empty leaves it unnamed) unless one is
  // running already. Throws the error code when the thread cannot be created.
  void start(std::u16string_view displayName);
  bool isRunning() const;
  // Waits without a time limit for stopEvent, then resets it.
  void waitForSignal();
  // Signals stopEvent (wakes the thread).
  void signal();
  // Sets stopRequested, signals and waits for the thread to end; nothing when no thread runs. Called
  // on the thread itself it only asks: a thread cannot wait for its own end.
  void stop();

  std::function<void()> task;
  std::shared_ptr<void> keepAlive;

protected:
  wEvent stopEvent;
  std::atomic<bool> stopRequested{false};

private:
  static void run(wThread* self);
  void work();
  void releaseOwnThread();
  // The system's side, one implementation per platform.
  static wNativeThread createThread(wThread* self);
  static void joinThread(wNativeThread thread);
  static void detachThread(wNativeThread thread);
  static bool isCurrentThread(wNativeThread thread);

  // Guards thread_ between the owner (start, stop) and the thread's own clean-up at its end.
  mutable std::mutex threadLock_;
  std::optional<wNativeThread> thread_;
  char16_t name_[64] = {};
};

// kernel32's SetThreadDescription, looked up once at set-up by findThreadDescription; null when the
// system has none. Always null on Linux, whose pthread_setname_np is always there.
extern void* ThreadDescriptionEntry;
void findThreadDescription();

// Names the calling thread for debuggers (SetThreadDescription, or the naming exception; on Linux
// pthread_setname_np with the name cut to 15 bytes of UTF-8).
void SetThreadName(std::u16string_view name);
