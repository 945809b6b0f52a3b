#include "support/completion_port.h"

#include "support/crash.h"
#include "support/errors.h"
#include "support/format.h"
#include "support/thread.h"

wCompletionPort CompletionPort;

static void runWorker(int64_t index);

// Starts one more worker unless another thread is starting one or shutting the engine down.
static void startWorker() {
  std::unique_lock<std::mutex> lock(CompletionPort.lock, std::try_to_lock);
  if (!lock.owns_lock() || CompletionPort.port.load() == nullptr) return;
  const int64_t index = CompletionPort.threadCount.load();
  uintptr_t thread = 0;
  if (!systemStartThread(runWorker, index, thread)) throwLastError();
  CompletionPort.workers.push_back(thread);
  CompletionPort.threadCount.store(index + 1);
}

void ensureWorker() {
  if (CompletionPort.threadCount.load() == 0) startWorker();
}

// Runs completions until the port is gone. A worker that finds every worker busy starts another one
// before it handles its completion, so a handler that blocks never stalls the others. A packet without
// a context is the shutdown's wake-up call.
static void runWorker(int64_t index) {
  prepareThreadForCrashes();
  SetThreadName(formatText(u"wIocp #{}", index));
  for (;;) {
    wDequeued dequeued;
    const bool succeeded = systemDequeue(CompletionPort.port.load(), dequeued);
    if (dequeued.context == nullptr) return;
    if (!succeeded) dequeued.context->error = dequeued.error;
    if (CompletionPort.busyCount.fetch_add(1) + 1 == CompletionPort.threadCount.load()) startWorker();
    dequeued.context->transferred.exchange(dequeued.count);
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
