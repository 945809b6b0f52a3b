// The unhandled-exception filter and, because mingw ends an uncaught C++ exception in std::terminate
// instead of the filter, a terminate handler that hands the filter an exception of its own.
#include <windows.h>
// Both need the declarations of <windows.h> first.
#include <dbghelp.h>
#include <psapi.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "crash/crash.h"
#include "crash/crash_report.h"
#include "support/files.h"
#include "support/wide.h"

namespace {

constexpr size_t kPathCapacity = 32768;
constexpr MINIDUMP_TYPE kDumpType = MiniDumpWithFullMemory;

// The crash state, filled once by installCrashHandler.
std::u16string CrashDirectory;
std::u16string ExecutableFileName;
// CrashDirectory joined with ExecutableFileName, and a blank: the file names' common start.
std::u16string crashStem;
CRITICAL_SECTION crashLock;
HANDLE process = nullptr;
DWORD processId = 0;
// Under the crash lock; static so that the handler allocates nothing from a heap that may be broken.
wchar_t crashFileName[kPathCapacity];

// "<stem><stamp><extension>" into crashFileName; false when it does not fit.
bool makeFileName(const char* stamp, const char* extension) {
  if (crashStem.size() + kCrashLineSize + 8 > kPathCapacity) return false;
  size_t length = 0;
  for (const char16_t unit : crashStem) crashFileName[length++] = static_cast<wchar_t>(unit);
  for (const char* text : {stamp, extension}) {
    for (; *text != '\0'; ++text) crashFileName[length++] = static_cast<wchar_t>(*text);
  }
  crashFileName[length] = L'\0';
  return true;
}

HANDLE createNew() {
  return CreateFileW(crashFileName, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
}

void writeToFile(void* sink, const char* text, size_t length) {
  DWORD written = 0;
  WriteFile(static_cast<HANDLE>(sink), text, static_cast<DWORD>(length), &written, nullptr);
}

wCrashRecord recordOf(const EXCEPTION_RECORD& exception) {
  wCrashRecord record;
  record.code = exception.ExceptionCode;
  record.flags = exception.ExceptionFlags;
  record.chained = reinterpret_cast<uintptr_t>(exception.ExceptionRecord);
  record.address = reinterpret_cast<uintptr_t>(exception.ExceptionAddress);
  record.parameterCount = exception.NumberParameters;
  for (uint32_t i = 0; i < exception.NumberParameters && i < kMaxCrashParameters; ++i) {
    record.parameters[i] = exception.ExceptionInformation[i];
  }
  return record;
}

bool readMemoryCounters(wCrashMemory& memory) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(process, &counters, sizeof counters)) return false;
  memory.pageFaultCount = counters.PageFaultCount;
  memory.peakWorkingSetSize = counters.PeakWorkingSetSize;
  memory.workingSetSize = counters.WorkingSetSize;
  memory.quotaPeakPagedPoolUsage = counters.QuotaPeakPagedPoolUsage;
  memory.quotaPagedPoolUsage = counters.QuotaPagedPoolUsage;
  memory.quotaPeakNonPagedPoolUsage = counters.QuotaPeakNonPagedPoolUsage;
  memory.quotaNonPagedPoolUsage = counters.QuotaNonPagedPoolUsage;
  memory.pagefileUsage = counters.PagefileUsage;
  memory.peakPagefileUsage = counters.PeakPagefileUsage;
  return true;
}

void writeReport(const EXCEPTION_RECORD& exception) {
  const HANDLE file = createNew();
  if (file == INVALID_HANDLE_VALUE) return;
  wCrashMemory memory;
  const bool haveMemory = readMemoryCounters(memory);
  writeCrashReport(recordOf(exception), haveMemory ? &memory : nullptr, writeToFile, file);
  FlushFileBuffers(file);
  CloseHandle(file);
}

bool writeDump(EXCEPTION_POINTERS* pointers) {
  const HANDLE file = createNew();
  if (file == INVALID_HANDLE_VALUE) return false;
  MINIDUMP_EXCEPTION_INFORMATION information{GetCurrentThreadId(), pointers, FALSE};
  const BOOL written = MiniDumpWriteDump(process, processId, file, kDumpType, &information, nullptr, nullptr);
  FlushFileBuffers(file);
  CloseHandle(file);
  return written != FALSE;
}

LONG WINAPI crashFilter(EXCEPTION_POINTERS* pointers) {
  EnterCriticalSection(&crashLock);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  const wCrashTime time{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
  wCrashLine stamp;
  formatCrashStamp(stamp, time, processId, GetCurrentThreadId());
  // The logger makes the folder; before it ran, only the folder itself (not its parent) may be missing.
  CreateDirectoryW(wide(CrashDirectory), nullptr);
  bool dumped = false;
  if (makeFileName(stamp, ".log")) {
    writeReport(*pointers->ExceptionRecord);
    makeFileName(stamp, ".dmp");
    dumped = writeDump(pointers);
  }
  LeaveCriticalSection(&crashLock);
  return dumped ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
}

// An uncaught C++ exception becomes the C++ exception code with the thrown code as its parameter, at
// the terminate handler's own context, and goes straight to the filter. Raising it with
// RaiseException instead would send it back through the frames' unwind handlers, whose noexcept
// frames call std::terminate again; the captured context gives MiniDumpWriteDump the same stack.
[[noreturn]] void onTerminate() {
  EXCEPTION_RECORD record{};
  CONTEXT context{};
  record.ExceptionCode = kCppExceptionCode;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  uint32_t code = 0;
  if (thrownCode(code)) {
    record.NumberParameters = 1;
    record.ExceptionInformation[0] = code;
  }
  RtlCaptureContext(&context);
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  EXCEPTION_POINTERS pointers{&record, &context};
  crashFilter(&pointers);
  TerminateProcess(GetCurrentProcess(), kCppExceptionCode);
  std::abort();
}

void prepareState(std::u16string_view logFolder) {
  const std::u16string path = ModulePath.empty() ? executablePath() : ModulePath;
  const size_t separator = path.find_last_of(u"\\/");
  ExecutableFileName = separator == std::u16string::npos ? path : path.substr(separator + 1);
  CrashDirectory = joinPath(absoluteParent(path), logFolder);
  crashStem = joinPath(CrashDirectory, ExecutableFileName) + u" ";
}

}  // namespace

// The stack left for the filter on a thread whose stack has overflowed.
void prepareThreadForCrashes() {
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
}

void installCrashHandler(std::u16string_view logFolder) {
  prepareThreadForCrashes();
  try {
    prepareState(logFolder);
  } catch (...) {
    return;
  }
  InitializeCriticalSection(&crashLock);
  process = GetCurrentProcess();
  processId = GetCurrentProcessId();
  SetUnhandledExceptionFilter(crashFilter);
  std::set_terminate(onTerminate);
}
