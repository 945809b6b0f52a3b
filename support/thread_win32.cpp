/*
 * Implements wThread's system side with Win32 thread handles and names threads for debuggers. A
 * created handle is closed once: by joinThread after its wait, or by detachThread when the thread
 * releases itself. SetThreadName uses SetThreadDescription when findThreadDescription has found
 * it. Otherwise it raises the naming exception with the name in the ANSI code page, under a
 * vectored handler that swallows it.
 */
#include <windows.h>

#include <string>

#include "support/errors.h"
#include "support/text.h"
#include "support/thread.h"
#include "support/wide.h"

namespace {

using SetThreadDescriptionCall = HRESULT(WINAPI*)(HANDLE thread, PCWSTR description);

// The exception that debuggers take as a thread's name, with its record of three pointer-sized values.
constexpr DWORD kThreadNameException = 0x406D1388;
struct ThreadNameRecord {
  DWORD type = 0x1000;
  LPCSTR name = nullptr;
  DWORD threadId = 0;
  DWORD flags = 0;
};

// mingw has no __try: a vectored handler, first in line behind an attached debugger, swallows the
// exception so that RaiseException returns as it would inside an empty __except block.
LONG CALLBACK swallowThreadName(EXCEPTION_POINTERS* exception) {
  return exception->ExceptionRecord->ExceptionCode == kThreadNameException ? EXCEPTION_CONTINUE_EXECUTION
                                                                           : EXCEPTION_CONTINUE_SEARCH;
}

void raiseThreadName(const std::string& ansiName) {
  ThreadNameRecord record;
  record.name = ansiName.c_str();
  record.threadId = GetCurrentThreadId();
  // Priority 1 puts this handler ahead of the others. If it cannot be added, the exception is not
  // raised at all.
  void* handler = AddVectoredExceptionHandler(1, swallowThreadName);
  if (!handler) return;
  RaiseException(kThreadNameException, 0, sizeof(record) / sizeof(ULONG_PTR),
                 reinterpret_cast<const ULONG_PTR*>(&record));
  RemoveVectoredExceptionHandler(handler);
}

}  // namespace

wNativeThread wThread::createThread(wThread* self) {
  auto entry = [](void* object) -> DWORD {
    run(static_cast<wThread*>(object));
    return 0;
  };
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, entry, self, 0, &threadId);
  if (!thread) throwLastError();
  return thread;
}

void wThread::joinThread(wNativeThread thread) {
  if (WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0) throwLastError();
  if (!CloseHandle(thread)) throwLastError();
}

void wThread::detachThread(wNativeThread thread) {
  if (!CloseHandle(thread)) throwLastError();
}

// Compares thread ids rather than handle values, since different handles can refer to one thread.
bool wThread::isCurrentThread(wNativeThread thread) { return GetThreadId(thread) == GetCurrentThreadId(); }

void findThreadDescription() {
  // kernel32 is loaded in every Win32 process, so the entry stays usable after the library
  // reference is released.
  HMODULE kernel32 = LoadLibraryW(L"kernel32.dll");
  if (!kernel32) return;
  ThreadDescriptionEntry = reinterpret_cast<void*>(GetProcAddress(kernel32, "SetThreadDescription"));
  FreeLibrary(kernel32);
}

void SetThreadName(std::u16string_view name) {
  if (ThreadDescriptionEntry) {
    const auto setThreadDescription = reinterpret_cast<SetThreadDescriptionCall>(ThreadDescriptionEntry);
    // The temporary string lives until the call returns, so the pointer from wide stays valid
    // during it.
    setThreadDescription(GetCurrentThread(), wide(std::u16string(name)));
  } else {
    raiseThreadName(toAnsi(name));
  }
}
