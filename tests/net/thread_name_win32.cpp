/*
 * Reads Windows thread descriptions as UTF-8. countThreadsNamedLike walks a system-wide thread
 * snapshot, keeps only this process's threads, and counts those whose description starts with
 * prefix; it returns -1 when no snapshot can be taken, and skips threads it cannot open.
 */
#include <windows.h>
#include <tlhelp32.h>

#include "support/text.h"
#include "support/wide.h"
#include "tests/net/net_test.h"

namespace {

std::string threadName(HANDLE thread) {
  using GetThreadDescriptionCall = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up once at run time, so a kernel32 without GetThreadDescription gives an empty name
  // rather than a load failure.
  static const auto getThreadDescription = reinterpret_cast<GetThreadDescriptionCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR description = nullptr;
  if (getThreadDescription == nullptr || FAILED(getThreadDescription(thread, &description))) return {};
  std::string name = toUtf8(fromWide(description));
  // The system allocates the description, and it must be released with LocalFree.
  LocalFree(description);
  return name;
}

}  // namespace

std::string currentThreadName() { return threadName(GetCurrentThread()); }

int countThreadsNamedLike(const std::string& prefix) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    if (threadName(thread).rfind(prefix, 0) == 0) ++count;
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return count;
}
