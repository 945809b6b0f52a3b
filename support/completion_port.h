#pragma once
// The process-wide I/O completion port and the engine of worker threads ("wIocp #{}") that handles
// whatever completes through it. The engine knows nothing about sockets: every queued operation
// carries its handler (the completion key) and its context record, and a worker calls the one with
// the other.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class wSocket;

// Laid out as the system's OVERLAPPED on Windows (checked in completion_port_win32.cpp); the POSIX port
// carries the same record untouched.
struct wOverlapped {
  uintptr_t internal = 0;
  uintptr_t internalHigh = 0;
  uint32_t offset = 0;
  uint32_t offsetHigh = 0;
  void* event = nullptr;
};

// The kinds of socket operation. 20 is never created; any value outside these ends the process.
enum class wIoType : uint32_t {
  accept = 17,
  close = 18,
  connected = 19,
  receive = 21,
  receiveFrom = 22,
  send = 23,
  sendTo = 24,
};

struct wIoBuffer {
  uint8_t* data = nullptr;
  uint64_t length = 0;
};

struct wIoContext;

// The completion key: the function that handles a completed operation.
using wCompletionHandler = void (*)(wIoContext* context);

// Puts a completion in its place among related ones (those of one socket). The worker that dequeued it
// runs this before any later completion is dequeued, however long that worker is held up afterwards, so
// the places follow the order of dequeuing. Returns whether this worker goes on to handle it; false when
// another worker, handling the related completions one after another, will.
using wPlaceStep = bool (*)(wIoContext* context);

// The header of every operation's context record. The OVERLAPPED comes first (as the base), so the
// record the system hands back is the context itself. Created zeroed by the starter; freed, or
// reused for the next operation of the same kind, by the completion handling.
struct wIoContext : wOverlapped {
  wIoBuffer buffer;    // the operation's own data area (accept address slot, datagram buffer)
  uint32_t error = 0;  // 0, or the operation's Win32/Winsock code
  wIoType type{};
  uint32_t expected = 0;                 // stream send: the bytes handed to the system
  std::atomic<uint32_t> transferred{0};  // bytes moved, stored by the worker before the handler runs
  std::shared_ptr<wSocket> owner;        // keeps the socket alive while the operation is outstanding
  wPlaceStep takePlace = nullptr;        // for a completion handled in order with related ones
};

// A socket handle: a SOCKET on Windows; on POSIX a handle of the port's descriptor table, never reused.
using wNativeSocket = uint64_t;
constexpr wNativeSocket kInvalidSocket = ~wNativeSocket{0};

// The engine's process-wide state, created by createCompletionPort().
struct wCompletionPort {
  std::atomic<void*> port{nullptr};         // empty before set-up and after shutdown
  std::mutex lock;                          // serialises starting a worker and clearing port
  std::mutex dequeueLock;                   // held from a dequeue until the completion has its place
  std::atomic<int64_t> threadCount{0};      // workers running (counted before their thread exists)
  std::atomic<int64_t> startedCount{0};     // workers ever started: the index of the next one
  std::atomic<int32_t> busyCount{0};        // workers inside a completion handler
  std::atomic<bool> startRequested{false};  // a worker is wanted; whoever holds lock starts it
  std::vector<uintptr_t> workers;           // every worker thread started, for the final join
};
extern wCompletionPort CompletionPort;

// Empty except in tests: called by the thread that starts a worker right after the worker's thread has
// been created (with its index, the engine lock held), so that a test can hold the starter there.
extern std::atomic<void (*)(int64_t index)> AfterWorkerCreated;
// How long the engine dequeues nothing before an idle worker leaves (while another idle one stays):
// workers started for a burst do not outlive it. Tests shorten it.
extern std::atomic<uint32_t> IdleWorkerMilliseconds;

// Creates the port and the engine state around it (set-up). Throws the last-error code on failure.
void createCompletionPort();
// Closes the port, clears it under the engine lock and joins every worker (the entry's teardown).
// Does nothing more once the engine is down.
void shutdownCompletionEngine();

// Starts the first worker when none has been started yet.
void ensureWorker();
// Associates a socket with the port; its operations complete to key. Returns 0 or the error code.
uint32_t associateWithPort(wNativeSocket handle, wCompletionHandler key);
// Queues context for key by hand (also how an operation that failed at once reaches a worker).
// Throws the last-error code when the port refuses it.
void postCompletion(wCompletionHandler key, wIoContext* context);

// The port's system calls, one implementation per platform. Failures leave their code in lastError(),
// except a failed dequeue, which reports the operation's code in its record.
struct wDequeued {
  uint32_t count = 0;
  wCompletionHandler key = nullptr;
  wIoContext* context = nullptr;  // null when nothing was dequeued (the port is gone, or the wait ran out)
  uint32_t error = 0;             // the failed operation's code; kWaitTimeout when the wait ran out
};
constexpr uint32_t kWaitTimeout = 258;  // WAIT_TIMEOUT
void* systemCreatePort();
bool systemClosePort(void* port);
bool systemAssociate(void* port, wNativeSocket handle, wCompletionHandler key);
bool systemPost(void* port, wCompletionHandler key, wIoContext* context);
bool systemDequeue(void* port, wDequeued& dequeued, uint32_t timeoutMilliseconds);
bool systemStartThread(void (*procedure)(int64_t), int64_t parameter, uintptr_t& thread);
bool systemJoinThread(uintptr_t thread);
bool systemIsCurrentThread(uintptr_t thread);
// Lets a thread end without being joined; its handle is no longer valid afterwards.
bool systemDetachThread(uintptr_t thread);

#ifndef _WIN32
// The POSIX port stands in for overlapped sockets: it owns non-blocking descriptors, runs each started
// operation as an attempt (now, and again whenever its descriptor is ready) until the attempt has
// finished, and then queues the completion, also when it finished at once.

// One try of an operation on its descriptor: false while it would block; otherwise true, with the
// Win32 error (0 for success) and the byte count.
using wAttempt = std::function<bool(int descriptor, uint32_t& error, uint32_t& count)>;
enum class wReadiness { readable, writable };

// Takes ownership of a non-blocking descriptor and returns its handle.
wNativeSocket adoptDescriptor(int descriptor);
// Runs call with the descriptor while the handle stays open; 10038 (not a socket) when it is closed.
uint32_t withDescriptor(wNativeSocket handle, const std::function<uint32_t(int descriptor)>& call);
// Starts an operation of an associated handle; operations of one readiness run in the order started.
// Returns 0, or the error when it cannot be started (then nothing is queued).
uint32_t startOperation(wNativeSocket handle, wReadiness readiness, wIoContext* context, wAttempt attempt);
// Closes the descriptor; its outstanding operations complete with 995 (ERROR_OPERATION_ABORTED).
uint32_t closeDescriptor(wNativeSocket handle);
// Closes every descriptor the port owns, as closeDescriptor does (the socket library's cleanup).
void closeAllDescriptors();
#endif
