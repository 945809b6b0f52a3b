/*
 * Adapts the completion-port calls to Win32. Because wOverlapped matches OVERLAPPED field by
 * field, a wIoContext pointer is handed to the system and comes back from a dequeue as the same
 * record. The completion key is the handler's address, carried as a ULONG_PTR. Each started thread
 * receives its procedure and argument through a heap pair that the new thread frees.
 */
#include <windows.h>

#include <cstddef>
#include <utility>

#include "support/completion_port.h"

// These checks let a wIoContext pointer stand for an OVERLAPPED pointer in both directions; if a
// field moved, the build would fail instead of the system writing into the wrong member.
static_assert(sizeof(wOverlapped) == sizeof(OVERLAPPED));
static_assert(offsetof(wOverlapped, internal) == offsetof(OVERLAPPED, Internal));
static_assert(offsetof(wOverlapped, internalHigh) == offsetof(OVERLAPPED, InternalHigh));
static_assert(offsetof(wOverlapped, offset) == offsetof(OVERLAPPED, Offset));
static_assert(offsetof(wOverlapped, offsetHigh) == offsetof(OVERLAPPED, OffsetHigh));
static_assert(offsetof(wOverlapped, event) == offsetof(OVERLAPPED, hEvent));
static_assert(sizeof(wNativeSocket) == sizeof(UINT_PTR));

// Converts to the wOverlapped base first, so the result is the base subobject's address. That
// address is also where wIoContext begins, because the OVERLAPPED part is its first base.
static OVERLAPPED* overlappedOf(wIoContext* context) {
  return reinterpret_cast<OVERLAPPED*>(static_cast<wOverlapped*>(context));
}

// No file handle and no existing port, so a new port is created; a concurrency value of 0 lets the
// system allow as many running threads as there are processors.
void* systemCreatePort() { return CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0); }

bool systemClosePort(void* port) { return CloseHandle(port); }

bool systemAssociate(void* port, wNativeSocket handle, wCompletionHandler key) {
  return CreateIoCompletionPort(reinterpret_cast<HANDLE>(handle), port, reinterpret_cast<ULONG_PTR>(key), 0);
}

bool systemPost(void* port, wCompletionHandler key, wIoContext* context) {
  return PostQueuedCompletionStatus(port, 0, reinterpret_cast<ULONG_PTR>(key), overlappedOf(context));
}

bool systemDequeue(void* port, wDequeued& dequeued, uint32_t timeoutMilliseconds) {
  DWORD count = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  // FALSE covers two cases: a timeout, where overlapped stays null and the error is WAIT_TIMEOUT,
  // and a failed operation, where overlapped is set and the error is the operation's own code.
  const BOOL ok = GetQueuedCompletionStatus(port, &count, &key, &overlapped, timeoutMilliseconds);
  dequeued.count = count;
  dequeued.key = reinterpret_cast<wCompletionHandler>(key);
  dequeued.context = overlapped ? static_cast<wIoContext*>(reinterpret_cast<wOverlapped*>(overlapped)) : nullptr;
  dequeued.error = ok ? 0 : GetLastError();
  return ok;
}

// Copies the procedure and argument out and frees the heap pair before running, so a worker that
// runs for the life of the process holds no allocation.
static DWORD WINAPI threadProcedure(void* parameter) {
  auto* start = static_cast<std::pair<void (*)(int64_t), int64_t>*>(parameter);
  const auto [procedure, argument] = *start;
  delete start;
  procedure(argument);
  return 0;
}

bool systemStartThread(void (*procedure)(int64_t), int64_t parameter, uintptr_t& thread) {
  auto* start = new std::pair<void (*)(int64_t), int64_t>(procedure, parameter);
  HANDLE handle = CreateThread(nullptr, 0, threadProcedure, start, 0, nullptr);
  if (handle == nullptr) {
    // The error is saved before delete and set again afterwards, so freeing the pair cannot change
    // what lastError() then reports.
    const DWORD error = GetLastError();
    delete start;
    SetLastError(error);
    return false;
  }
  thread = reinterpret_cast<uintptr_t>(handle);
  return true;
}

bool systemJoinThread(uintptr_t thread) {
  HANDLE handle = reinterpret_cast<HANDLE>(thread);
  // Joining also closes the thread handle, so a thread must be joined or detached once, never
  // both.
  return WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0 && CloseHandle(handle);
}

// Compares thread IDs rather than handles, since two handles can refer to the same thread.
bool systemIsCurrentThread(uintptr_t thread) { return GetThreadId(reinterpret_cast<HANDLE>(thread)) == GetCurrentThreadId(); }

bool systemDetachThread(uintptr_t thread) { return CloseHandle(reinterpret_cast<HANDLE>(thread)) != 0; }
