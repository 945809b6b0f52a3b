#pragma once
// The crash report's text and file-name stamp, shared by the platform handlers. Apart from
// thrownCode, which only the terminate handlers call, nothing here allocates, locks or touches stdio,
// so a signal handler may call all of it.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

constexpr uint32_t kMaxCrashParameters = 15;
// The code under which an uncaught C++ exception is reported (the one Windows compilers give C++
// exceptions). Its one parameter, when present, is the thrown 32-bit code.
constexpr uint32_t kCppExceptionCode = 0xE06D7363;
constexpr uint32_t kNoncontinuable = 1;

// The fields of an exception record that the report shows.
struct wCrashRecord {
  uint32_t code = 0;
  uint32_t flags = 0;
  uintptr_t chained = 0;
  uintptr_t address = 0;
  uint32_t parameterCount = 0;
  uintptr_t parameters[kMaxCrashParameters] = {};
};

// The process memory counters, in the order the report lists them.
struct wCrashMemory {
  uint32_t pageFaultCount = 0;
  size_t peakWorkingSetSize = 0;
  size_t workingSetSize = 0;
  size_t quotaPeakPagedPoolUsage = 0;
  size_t quotaPagedPoolUsage = 0;
  size_t quotaPeakNonPagedPoolUsage = 0;
  size_t quotaNonPagedPoolUsage = 0;
  size_t pagefileUsage = 0;
  size_t peakPagefileUsage = 0;
};

struct wCrashTime {
  uint32_t year = 0;
  uint32_t month = 0;
  uint32_t day = 0;
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
  uint32_t millisecond = 0;
};

constexpr size_t kCrashLineSize = 256;
using wCrashLine = char[kCrashLineSize];
// Receives one whole line (CR LF included) per call.
using wCrashWriter = void (*)(void* sink, const char* text, size_t length);

// Formats a printf pattern whose conversions are %u, %02u, %03u, %04u, %08X, %zu and %zX, taking the
// values in order; the result is zero-terminated and cut to fit. Returns its length.
size_t formatCrashLine(wCrashLine& line, const char* pattern, std::initializer_list<uint64_t> values);
// "YYYY-MM-DD HH;MM;SS.mmm #process #thread". Returns its length.
size_t formatCrashStamp(wCrashLine& line, const wCrashTime& time, uint32_t processId, uint32_t threadId);
// The calendar time of a count of milliseconds since 1970-01-01 00:00.
wCrashTime crashTimeFromMilliseconds(int64_t milliseconds);
// The 32-bit code that the exception being handled carries, when it is one the program throws.
bool thrownCode(uint32_t& code);
// The exception block and its empty line, then the memory block when there are counters.
void writeCrashReport(const wCrashRecord& record, const wCrashMemory* memory, wCrashWriter write, void* sink);
