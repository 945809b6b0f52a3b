#include "support/completion_port.h"

#include "support/crash.h"
#include "support/errors.h"
#include "support/format.h"
#include "support/thread.h"

wCompletionPort CompletionPort;
std::atomic<void (*)(int64_t index)> AfterWorkerCreated{nullptr};

static void runWorker(int64_t index);

// Creates one worker, counted before its thread exists: the worker may take a completion before this
// returns, and its check of busyCount must include it. Holds the lock.
static void createWorker() {
  const int64_t index = CompletionPort.threadCount.fetch_add(1);
  uintptr_t thread = 0;
  if (!systemStartThread(runWorker, index, thread)) {
    CompletionPort.threadCount.fetch_sub(1);
    throwLastError();
  }
  if (auto* hook = AfterWorkerCreated.load()) hook(index);
  CompletionPort.workers.push_back(thread);
}

// Starts one more worker. A thread that finds the lock taken leaves its request to the holder, who is
// starting a worker or shutting the engine down: the worker being started may be the very one that asks
// (it found itself busy with the others), so the holder starts one more before it lets go. Nobody ever
// waits for the lock here.
static void startWorker() {
  CompletionPort.startRequested.store(true);
  while (CompletionPort.startRequested.load()) {
    std::unique_lock<std::mutex> lock(CompletionPort.lock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    while (CompletionPort.startRequested.exchange(false)) {
      if (CompletionPort.port.load() == nullptr) return;
      createWorker();
    }
  }
}

void ensureWorker() {
  if (CompletionPort.threadCount.load() == 0) startWorker();
}

// Takes the next completion; false when the port is gone (a packet without a context is the
// shutdown's wake-up call). Workers dequeue one at a time, and a completion takes its place among
// related ones before the next is dequeued. mine tells whether this worker is to handle it.
static bool takeCompletion(wDequeued& dequeued, bool& mine) {
  std::lock_guard<std::mutex> lock(CompletionPort.dequeueLock);
  const bool succeeded = systemDequeue(CompletionPort.port.load(), dequeued);
  wIoContext* context = dequeued.context;
  if (context == nullptr) return false;
  if (!succeeded) context->error = dequeued.error;
  context->transferred.exchange(dequeued.count);
  mine = context->takePlace == nullptr || context->takePlace(context);
  return true;
}

// Runs completions until the port is gone. A worker that finds every worker busy starts another one
// before it handles its completion, so a handler that blocks never stalls the others.
static void runWorker(int64_t index) {
  prepareThreadForCrashes();
  SetThreadName(formatText(u"wIocp #{}", index));
  for (;;) {
    wDequeued dequeued;
    bool mine = true;
    if (!takeCompletion(dequeued, mine)) return;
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
  CompletionPort.startRequested.store(false);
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
