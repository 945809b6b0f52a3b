#include "support/completion_port.h"

#include <algorithm>
#include <chrono>

#include "crash/crash.h"
#include "support/errors.h"
#include "support/format.h"
#include "support/thread.h"

wCompletionPort CompletionPort;
std::atomic<void (*)(int64_t index)> AfterWorkerCreated{nullptr};
std::atomic<uint32_t> IdleWorkerMilliseconds{30000};

namespace {

std::atomic<int64_t> lastDequeueAt{0};  // steady milliseconds of the last completion dequeued

int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

static void runWorker(int64_t index);

// Creates one worker, counted before its thread exists: the worker may take a completion before this
// returns, and its check of busyCount must include it. Holds the lock.
static void createWorker() {
  const int64_t index = CompletionPort.startedCount.fetch_add(1);
  CompletionPort.threadCount.fetch_add(1);
  uintptr_t thread = 0;
  if (!systemStartThread(runWorker, index, thread)) {
    CompletionPort.threadCount.fetch_sub(1);
    throwLastError();
  }
  if (auto* hook = AfterWorkerCreated.load()) hook(index);
  CompletionPort.workers.push_back(thread);
}

// Starts the workers asked for. A thread that finds the lock taken leaves the request to the holder,
// who is starting a worker, letting one go, or shutting the engine down: the worker being started may
// be the very one that asks (it found itself busy with the others), so the holder looks again once it
// has let go. Nobody ever waits for the lock here.
static void serveStartRequests() {
  while (CompletionPort.startRequested.load()) {
    std::unique_lock<std::mutex> lock(CompletionPort.lock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    while (CompletionPort.startRequested.exchange(false)) {
      if (CompletionPort.port.load() == nullptr) return;
      createWorker();
    }
  }
}

static void startWorker() {
  CompletionPort.startRequested.store(true);
  serveStartRequests();
}

void ensureWorker() {
  if (CompletionPort.threadCount.load() == 0) startWorker();
}

enum class wTaken { completion, nothing, portGone };

// What is left of the idle limit since the last completion anyone dequeued: after a quiet spell the
// spare workers leave one right after another, not one per idle limit.
static uint32_t idleWait() {
  const int64_t limit = IdleWorkerMilliseconds.load();
  return static_cast<uint32_t>(std::clamp<int64_t>(lastDequeueAt.load() + limit - steadyMilliseconds(), 0, limit));
}

// Takes the next completion, or nothing when the idle limit ran out. The port is gone when it answers
// with no context and no time-out (a packet without a context is the shutdown's wake-up call). Workers
// dequeue one at a time, and a completion takes its place among related ones before the next is
// dequeued. mine tells whether this worker is to handle it.
static wTaken takeCompletion(wDequeued& dequeued, bool& mine) {
  std::lock_guard<std::mutex> lock(CompletionPort.dequeueLock);
  const bool succeeded = systemDequeue(CompletionPort.port.load(), dequeued, idleWait());
  wIoContext* context = dequeued.context;
  if (context == nullptr) return !succeeded && dequeued.error == kWaitTimeout ? wTaken::nothing : wTaken::portGone;
  lastDequeueAt.store(steadyMilliseconds());
  if (!succeeded) context->error = dequeued.error;
  context->transferred.exchange(dequeued.count);
  mine = context->takePlace == nullptr || context->takePlace(context);
  return wTaken::completion;
}

// A worker that waited out the idle limit leaves when another idle worker stays for what comes next.
// It lowers threadCount before it reads busyCount, the opposite order to a worker that becomes busy,
// so one of the two always sees the other: either that one starts a worker or this one stays.
static bool leaveIfSpare() {
  if (CompletionPort.threadCount.fetch_sub(1) - 1 - CompletionPort.busyCount.load() < 1) {
    CompletionPort.threadCount.fetch_add(1);
    lastDequeueAt.store(steadyMilliseconds());  // the next look comes a whole idle limit later
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(CompletionPort.lock);
    // Once the port is cleared, the shutdown joins this thread with the others.
    if (CompletionPort.port.load() != nullptr) {
      std::vector<uintptr_t>& workers = CompletionPort.workers;
      const auto self = std::find_if(workers.begin(), workers.end(), systemIsCurrentThread);
      if (self != workers.end()) {
        systemDetachThread(*self);
        workers.erase(self);
      }
    }
  }
  serveStartRequests();  // those that found the lock taken while this worker held it
  return true;
}

// Runs completions until the port is gone or this worker is spare. A worker that finds every worker
// busy starts another one before it handles its completion, so a handler that blocks never stalls the
// others.
static void runWorker(int64_t index) {
  prepareThreadForCrashes();
  SetThreadName(formatText(u"wIocp #{}", index));
  for (;;) {
    wDequeued dequeued;
    bool mine = true;
    const wTaken taken = takeCompletion(dequeued, mine);
    if (taken == wTaken::portGone) return;
    if (taken == wTaken::nothing) {
      if (leaveIfSpare()) return;
      continue;
    }
    if (!mine) continue;
    if (CompletionPort.busyCount.fetch_add(1) + 1 == CompletionPort.threadCount.load()) startWorker();
    dequeued.key(dequeued.context);
    CompletionPort.busyCount.fetch_sub(1);
  }
}

uint32_t associateWithPort(wNativeSocket handle, wCompletionHandler key) {
  ensureWorker();
  return systemAssociate(CompletionPort.port.load(), handle, key) ? 0 : lastError();
}

void postCompletion(wCompletionHandler key, wIoContext* context) {
  ensureWorker();
  if (!systemPost(CompletionPort.port.load(), key, context)) throwLastError();
}

void createCompletionPort() {
  void* port = systemCreatePort();
  if (port == nullptr) throwLastError();
  std::lock_guard<std::mutex> lock(CompletionPort.lock);
  CompletionPort.busyCount.store(0);
  CompletionPort.threadCount.store(0);
  CompletionPort.startedCount.store(0);
  CompletionPort.startRequested.store(false);
  lastDequeueAt.store(steadyMilliseconds());
  CompletionPort.workers.clear();
  CompletionPort.port.store(port);
}

// Clearing the port first stops new workers and sends every worker that returns from a handler out of
// its next wait. Those already waiting get one wake-up packet each, since not every system ends the
// waits on a port when its handle is closed.
void shutdownCompletionEngine() {
  if (void* port = CompletionPort.port.load()) {
    {
      std::lock_guard<std::mutex> lock(CompletionPort.lock);
      CompletionPort.port.store(nullptr);
      for (size_t i = 0; i < CompletionPort.workers.size(); ++i) systemPost(port, nullptr, nullptr);
    }
    if (!systemClosePort(port)) throwLastError();
  }
  while (!CompletionPort.workers.empty()) {
    if (!systemJoinThread(CompletionPort.workers.back())) throwLastError();
    CompletionPort.workers.pop_back();
  }
}
