// The completion port on POSIX: a queue of completion packets that workers dequeue, and a reactor thread
// that waits on epoll for the descriptors the port owns and retries their waiting operations. Each
// descriptor is named by a handle that is never reused, so a stale handle can never reach a descriptor
// number that the system has given to a newer socket.
#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>

#include "crash/crash.h"
#include "support/completion_port.h"
#include "support/errors.h"

namespace {

// The value returned for a handle that is not in the table, or whose descriptor is already closed.
constexpr uint32_t kNotSocket = 10038;  // WSAENOTSOCK
// The wake-up event cannot be mistaken for a socket, because adoptDescriptor never hands out
// handle 0.
constexpr uint64_t kWakeTag = 0;        // epoll tag of the reactor's wake-up event; handles start at 1

// A finished operation waiting to be dequeued; count and error are the values its attempt
// reported.
struct Packet {
  wCompletionHandler key;
  wIoContext* context;
  uint32_t count;
  uint32_t error;
};

struct Operation {
  wIoContext* context;
  wAttempt attempt;
};

// An entry can outlive its removal from the table while a caller still holds its shared_ptr; open
// then tells that caller the descriptor is gone.
struct Descriptor {
  std::mutex lock;  // held while an attempt runs, so closing never races one
  int descriptor;
  bool open = true;
  // Null until systemAssociate, which sets it once; startOperation refuses to queue anything
  // before that.
  wCompletionHandler key = nullptr;
  // Index 0 holds readable operations and index 1 writable ones; only the front operation of each
  // queue is ever attempted.
  std::deque<Operation> waiting[2];  // by wReadiness
};

struct Port {
  std::mutex lock;
  std::condition_variable ready;
  // FIFO, so completions are dequeued in the order they were queued.
  std::deque<Packet> packets;
  bool open = false;

  int epoll = -1;
  int wake = -1;
  std::thread reactor;

  std::mutex tableLock;
  std::unordered_map<wNativeSocket, std::shared_ptr<Descriptor>> table;
  // Only increases, so a handle is never handed out twice.
  wNativeSocket nextHandle = 1;
};

// One port per process; it outlives every thread that may still hold its address.
Port& thePort() {
  static Port& port = *new Port;
  return port;
}

// A packet for a closed port is dropped, which also discards the aborts queued while
// systemClosePort closes every descriptor. The notify happens after the lock is released, so the
// woken worker does not block on it at once.
void queuePacket(Port& port, const Packet& packet) {
  {
    std::lock_guard<std::mutex> lock(port.lock);
    if (!port.open) return;
    port.packets.push_back(packet);
  }
  port.ready.notify_one();
}

std::shared_ptr<Descriptor> findDescriptor(Port& port, wNativeSocket handle) {
  std::lock_guard<std::mutex> lock(port.tableLock);
  const auto found = port.table.find(handle);
  return found == port.table.end() ? nullptr : found->second;
}

// Runs the waiting operations of one readiness in order until one would block. Holds entry.lock.
void runWaiting(Port& port, Descriptor& entry, std::deque<Operation>& waiting) {
  while (!waiting.empty()) {
    uint32_t error = 0;
    uint32_t count = 0;
    if (!waiting.front().attempt(entry.descriptor, error, count)) return;
    queuePacket(port, {entry.key, waiting.front().context, count, error});
    waiting.pop_front();
  }
}

void onReady(Port& port, wNativeSocket handle, uint32_t events) {
  const std::shared_ptr<Descriptor> entry = findDescriptor(port, handle);
  if (!entry) return;
  std::lock_guard<std::mutex> lock(entry->lock);
  if (!entry->open) return;
  // On an error or hang-up both queues run, so every waiting attempt meets the failure and
  // completes instead of waiting for an edge that may never come.
  const uint32_t failed = EPOLLERR | EPOLLHUP;
  // EPOLLRDHUP counts as readable, so a receive sees the peer's shutdown as a finished read.
  if (events & (EPOLLIN | EPOLLRDHUP | failed)) runWaiting(port, *entry, entry->waiting[0]);
  if (events & (EPOLLOUT | failed)) runWaiting(port, *entry, entry->waiting[1]);
}

void runReactor(Port& port) {
  prepareThreadForCrashes();
  epoll_event events[64];
  for (;;) {
    const int ready = epoll_wait(port.epoll, events, 64, -1);
    for (int i = 0; i < ready; ++i) {
      // Any events still in this batch are ignored, since the reactor only stops while the port is
      // closing.
      if (events[i].data.u64 == kWakeTag) return;
      // The tag is the handle, not the descriptor number, so a closed handle is not found and a
      // reused descriptor number never reaches an old entry.
      onReady(port, events[i].data.u64, events[i].events);
    }
  }
}

// Aborts what is waiting on a descriptor and closes it. Holds entry.lock.
std::deque<Operation> closeEntry(Port& port, Descriptor& entry) {
  entry.open = false;
  // Only associated descriptors were added to epoll, and they are removed before close while the
  // number still names this descriptor.
  if (entry.key) epoll_ctl(port.epoll, EPOLL_CTL_DEL, entry.descriptor, nullptr);
  close(entry.descriptor);
  // Readable operations come first, then writable ones; the clear is needed because the moved-from
  // elements are still in the deque.
  std::deque<Operation> aborted = std::move(entry.waiting[0]);
  for (Operation& operation : entry.waiting[1]) aborted.push_back(std::move(operation));
  entry.waiting[1].clear();
  return aborted;
}

// Closes a descriptor taken out of the table; what was waiting on it completes with 995.
void closeAndAbort(Port& port, Descriptor& entry) {
  std::deque<Operation> aborted;
  {
    // The aborts are queued after entry.lock is released, so port.lock is never taken while an
    // entry lock is held.
    std::lock_guard<std::mutex> lock(entry.lock);
    aborted = closeEntry(port, entry);
  }
  for (const Operation& operation : aborted) {
    queuePacket(port, {entry.key, operation.context, 0, kErrorOperationAborted});
  }
}

void closeEveryDescriptor(Port& port) {
  std::unordered_map<wNativeSocket, std::shared_ptr<Descriptor>> table;
  {
    std::lock_guard<std::mutex> lock(port.tableLock);
    // The table is swapped out whole, so later lookups find nothing and return 10038. The closes
    // then run without tableLock held.
    table.swap(port.table);
  }
  for (auto& [handle, entry] : table) closeAndAbort(port, *entry);
}

void* threadStart(void* parameter) {
  auto* start = static_cast<std::pair<void (*)(int64_t), int64_t>*>(parameter);
  const auto [procedure, argument] = *start;
  delete start;
  procedure(argument);
  return nullptr;
}

}  // namespace

void* systemCreatePort() {
  Port& port = thePort();
  std::lock_guard<std::mutex> lock(port.lock);
  if (port.open) {
    // One port per process: a second creation while it is open fails with EBUSY.
    errno = EBUSY;
    return nullptr;
  }
  port.epoll = epoll_create1(EPOLL_CLOEXEC);
  if (port.epoll < 0) return nullptr;
  port.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeTag;
  if (port.wake < 0 || epoll_ctl(port.epoll, EPOLL_CTL_ADD, port.wake, &event) != 0) {
    // close may change errno, so the failure code is saved and set again for lastError().
    const int error = errno;
    if (port.wake >= 0) close(port.wake);
    close(port.epoll);
    errno = error;
    return nullptr;
  }
  port.packets.clear();
  port.open = true;
  // The reactor starts last, once epoll, the wake event and open are all ready.
  port.reactor = std::thread(runReactor, std::ref(port));
  return &port;
}

bool systemClosePort(void* handle) {
  Port& port = *static_cast<Port*>(handle);
  {
    std::lock_guard<std::mutex> lock(port.lock);
    if (!port.open) {
      errno = EBADF;
      return false;
    }
    // The queued packets are discarded, and notify_all wakes every worker blocked in
    // systemDequeue; each sees the port closed and returns with a null context.
    port.open = false;
    port.packets.clear();
  }
  port.ready.notify_all();
  const uint64_t one = 1;
  // Writing 1 makes the eventfd readable, which wakes the reactor's epoll_wait with kWakeTag.
  if (write(port.wake, &one, sizeof one) != sizeof one) return false;
  port.reactor.join();
  // Descriptors are closed only after the reactor has been joined, so onReady can no longer run
  // against them.
  closeEveryDescriptor(port);
  close(port.wake);
  close(port.epoll);
  return true;
}

bool systemAssociate(void* handle, wNativeSocket socket, wCompletionHandler key) {
  if (handle == nullptr) {
    errno = EBADF;
    return false;
  }
  Port& port = *static_cast<Port*>(handle);
  const std::shared_ptr<Descriptor> entry = findDescriptor(port, socket);
  if (!entry) {
    errno = ENOTSOCK;
    return false;
  }
  std::lock_guard<std::mutex> lock(entry->lock);
  // A handle can be associated only once; a second call fails with EINVAL.
  if (entry->key) {
    errno = EINVAL;
    return false;
  }
  epoll_event event{};
  // Edge-triggered, registered for both directions at once, and tagged with the handle for
  // onReady.
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = socket;
  if (epoll_ctl(port.epoll, EPOLL_CTL_ADD, entry->descriptor, &event) != 0) return false;
  entry->key = key;
  return true;
}

bool systemPost(void* handle, wCompletionHandler key, wIoContext* context) {
  if (handle == nullptr) {
    errno = EBADF;
    return false;
  }
  Port& port = *static_cast<Port*>(handle);
  {
    std::lock_guard<std::mutex> lock(port.lock);
    if (!port.open) {
      errno = EBADF;
      return false;
    }
    // A posted packet has count 0 and error 0, so its dequeue reports success.
    port.packets.push_back({key, context, 0, 0});
  }
  port.ready.notify_one();
  return true;
}

bool systemDequeue(void* handle, wDequeued& dequeued, uint32_t timeoutMilliseconds) {
  // Cleared first, so the context stays null on every path that takes no packet.
  dequeued = {};
  if (handle == nullptr) {
    errno = EBADF;
    return false;
  }
  Port& port = *static_cast<Port*>(handle);
  std::unique_lock<std::mutex> lock(port.lock);
  if (!port.ready.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                           [&] { return !port.open || !port.packets.empty(); })) {
    dequeued.error = kWaitTimeout;
    errno = ETIMEDOUT;
    return false;
  }
  if (!port.open) {
    errno = EBADF;
    return false;
  }
  const Packet packet = port.packets.front();
  port.packets.pop_front();
  dequeued = {packet.count, packet.key, packet.context, packet.error};
  // False with the context filled in when the operation failed, matching the Win32 dequeue.
  return packet.error == 0;
}

bool systemStartThread(void (*procedure)(int64_t), int64_t parameter, uintptr_t& thread) {
  auto* start = new std::pair<void (*)(int64_t), int64_t>(procedure, parameter);
  pthread_t created;
  const int error = pthread_create(&created, nullptr, threadStart, start);
  if (error != 0) {
    delete start;
    // pthread functions return their error rather than setting errno, so it is stored there for
    // lastError(); on success errno becomes 0.
    errno = error;
    return false;
  }
  thread = static_cast<uintptr_t>(created);
  return true;
}

bool systemJoinThread(uintptr_t thread) {
  const int error = pthread_join(static_cast<pthread_t>(thread), nullptr);
  errno = error;
  return error == 0;
}

bool systemIsCurrentThread(uintptr_t thread) { return pthread_equal(static_cast<pthread_t>(thread), pthread_self()) != 0; }

bool systemDetachThread(uintptr_t thread) {
  const int error = pthread_detach(static_cast<pthread_t>(thread));
  errno = error;
  return error == 0;
}

wNativeSocket adoptDescriptor(int descriptor) {
  Port& port = thePort();
  auto entry = std::make_shared<Descriptor>();
  entry->descriptor = descriptor;
  std::lock_guard<std::mutex> lock(port.tableLock);
  // Handles start at 1 and only increase. The new entry is open but has no key until it is
  // associated.
  const wNativeSocket handle = port.nextHandle++;
  port.table.emplace(handle, std::move(entry));
  return handle;
}

uint32_t withDescriptor(wNativeSocket handle, const std::function<uint32_t(int descriptor)>& call) {
  const std::shared_ptr<Descriptor> entry = findDescriptor(thePort(), handle);
  if (!entry) return kNotSocket;
  std::lock_guard<std::mutex> lock(entry->lock);
  // call runs under entry.lock, so a concurrent close waits until call returns.
  return entry->open ? call(entry->descriptor) : kNotSocket;
}

uint32_t startOperation(wNativeSocket handle, wReadiness readiness, wIoContext* context, wAttempt attempt) {
  Port& port = thePort();
  const std::shared_ptr<Descriptor> entry = findDescriptor(port, handle);
  if (!entry) return kNotSocket;
  std::lock_guard<std::mutex> lock(entry->lock);
  if (!entry->open) return kNotSocket;
  // 87 (invalid parameter) when the handle was never associated, because no completion key exists
  // to queue with.
  if (!entry->key) return kErrorInvalidParameter;
  std::deque<Operation>& waiting = entry->waiting[static_cast<int>(readiness)];
  waiting.push_back({context, std::move(attempt)});
  // The new operation is tried at once only when nothing is ahead of it. For example, with one
  // receive already blocked, a second receive makes the size 2 and waits; it runs after the first
  // completes on a later edge.
  if (waiting.size() == 1) runWaiting(port, *entry, waiting);
  return 0;
}

uint32_t closeDescriptor(wNativeSocket handle) {
  Port& port = thePort();
  std::shared_ptr<Descriptor> entry;
  {
    std::lock_guard<std::mutex> lock(port.tableLock);
    const auto found = port.table.find(handle);
    if (found == port.table.end()) return kNotSocket;
    // Removed from the table before closing, so no new lookup can reach it; the local shared_ptr
    // keeps the entry alive for closeAndAbort.
    entry = std::move(found->second);
    port.table.erase(found);
  }
  closeAndAbort(port, *entry);
  return 0;
}

void closeAllDescriptors() { closeEveryDescriptor(thePort()); }
