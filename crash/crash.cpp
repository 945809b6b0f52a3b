/*
 * Formats the crash report's text and its file-name stamp into fixed buffers, without allocating.
 * formatCrashLine walks a printf-like pattern, conversionAt recognises the few supported
 * conversions, and LineWriter appends characters and digits. writeLine adds CR LF and passes each
 * line to the caller's writer, once per report line from writeCrashReport.
 * crashTimeFromMilliseconds splits a count into days and time of day, and civilFromDays turns the
 * days into a date. thrownCode reads a 32-bit code from the exception being handled.
 */
#include "crash/crash_report.h"

#include <exception>
#include <initializer_list>

namespace {

// Appends to a line, keeping room for the terminating zero.
struct LineWriter {
  wCrashLine& line;
  size_t length = 0;

  void put(char c) {
    // Keeps at most kCrashLineSize - 1 characters so the last slot stays free for the zero;
    // anything beyond is dropped silently.
    if (length + 1 < kCrashLineSize) line[length++] = c;
  }
  void number(uint64_t value, unsigned base, unsigned minimumDigits) {
    char digits[24];
    unsigned count = 0;
    do {
      // Digits are gathered least significant first. The do-while makes zero print as "0". 24
      // slots cover the 20 decimal digits of the largest uint64_t.
      digits[count++] = "0123456789ABCDEF"[value % base];
      value /= base;
    } while (value != 0);
    // Pads to the width and then emits in reverse, so 7 with base 10 and width 2 becomes "07".
    for (; count < minimumDigits; ++count) digits[count] = '0';
    while (count > 0) put(digits[--count]);
  }
};

// The conversion starting after a '%': its base and width, and how many pattern characters it spans.
struct Conversion {
  unsigned base = 10;
  unsigned minimumDigits = 0;
  unsigned length = 0;
};

Conversion conversionAt(const char* text) {
  // Length counts the characters after '%' that the conversion consumes. Checks stop at the first
  // mismatch, so a pattern ending in "%0" reads no further than its zero.
  if (text[0] == 'u') return {10, 0, 1};
  if (text[0] == '0' && text[1] == '8' && text[2] == 'X') return {16, 8, 3};
  if (text[0] == '0' && text[1] == '4' && text[2] == 'u') return {10, 4, 3};
  if (text[0] == '0' && text[1] == '3' && text[2] == 'u') return {10, 3, 3};
  if (text[0] == '0' && text[1] == '2' && text[2] == 'u') return {10, 2, 3};
  if (text[0] == 'z' && text[1] == 'u') return {10, 0, 2};
  if (text[0] == 'z' && text[1] == 'X') return {16, 0, 2};
  return {};
}

void writeLine(wCrashWriter write, void* sink, const char* pattern, std::initializer_list<uint64_t> values = {}) {
  wCrashLine line;
  size_t length = formatCrashLine(line, pattern, values);
  // Cuts to 254 characters so CR LF land in the last two slots. The line is then not
  // zero-terminated, which is why the writer gets an explicit length.
  if (length > kCrashLineSize - 2) length = kCrashLineSize - 2;
  line[length++] = '\r';
  line[length++] = '\n';
  write(sink, line, length);
}

// Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar, eras of 400 years).
void civilFromDays(int64_t days, wCrashTime& time) {
  // Shifts the count so days are reckoned from a March 1st, putting the leap day at the end of
  // each year. For example, days 0 gives era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306 and
  // monthIndex 10. That yields 1970-01-01, since January takes month 1 and adds a year.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  time.day = static_cast<uint32_t>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  time.month = static_cast<uint32_t>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  time.year = static_cast<uint32_t>(yearOfEra + era * 400 + (time.month <= 2 ? 1 : 0));
}

}  // namespace

size_t formatCrashLine(wCrashLine& line, const char* pattern, std::initializer_list<uint64_t> values) {
  LineWriter out{line};
  const uint64_t* value = values.begin();
  for (const char* p = pattern; *p != '\0'; ++p) {
    const Conversion conversion = *p == '%' ? conversionAt(p + 1) : Conversion{};
    // An unknown conversion, or one with no value left, is copied as literal text, so "%x" stays
    // "%x". Surplus values are ignored.
    if (conversion.length == 0 || value == values.end()) {
      out.put(*p);
      continue;
    }
    out.number(*value++, conversion.base, conversion.minimumDigits);
    // Added to the loop's own ++p, this steps past the whole conversion.
    p += conversion.length;
  }
  line[out.length] = '\0';
  return out.length;
}

size_t formatCrashStamp(wCrashLine& line, const wCrashTime& time, uint32_t processId, uint32_t threadId) {
  return formatCrashLine(line, "%04u-%02u-%02u %02u;%02u;%02u.%03u #%u #%u",
                         {time.year, time.month, time.day, time.hour, time.minute, time.second, time.millisecond,
                          processId, threadId});
}

wCrashTime crashTimeFromMilliseconds(int64_t milliseconds) {
  constexpr int64_t kPerDay = 86400000;
  // Floors instead of truncating. For example, -1 ms gives days -1 and ofDay 86399999, which is
  // 23:59:59.999 the day before.
  const int64_t days = (milliseconds >= 0 ? milliseconds : milliseconds - (kPerDay - 1)) / kPerDay;
  const int64_t ofDay = milliseconds - days * kPerDay;
  wCrashTime time;
  civilFromDays(days, time);
  time.hour = static_cast<uint32_t>(ofDay / 3600000);
  time.minute = static_cast<uint32_t>(ofDay / 60000 % 60);
  time.second = static_cast<uint32_t>(ofDay / 1000 % 60);
  time.millisecond = static_cast<uint32_t>(ofDay % 1000);
  return time;
}

void writeCrashReport(const wCrashRecord& record, const wCrashMemory* memory, wCrashWriter write, void* sink) {
  writeLine(write, sink, "==== ExceptionInfo ====");
  writeLine(write, sink, "ExceptionCode = 0x%08X", {record.code});
  writeLine(write, sink, "ExceptionFlags = 0x%08X", {record.flags});
  writeLine(write, sink, "ExceptionRecord = 0x%zX", {record.chained});
  writeLine(write, sink, "ExceptionAddress = 0x%zX", {record.address});
  // The clamp keeps the loop within the fifteen-slot parameters array.
  const uint32_t count = record.parameterCount < kMaxCrashParameters ? record.parameterCount : kMaxCrashParameters;
  writeLine(write, sink, "NumberParameters = %u", {count});
  for (uint32_t i = 0; i < count; ++i) {
    writeLine(write, sink, "ExceptionInformation[%u] = 0x%zX", {i, record.parameters[i]});
  }
  writeLine(write, sink, "");
  // Without counters, the report ends after the exception block and its blank line.
  if (memory == nullptr) return;
  writeLine(write, sink, "==== MemoryInfo ====");
  writeLine(write, sink, "PageFaultCount = %u", {memory->pageFaultCount});
  writeLine(write, sink, "PeakWorkingSetSize = %zu", {memory->peakWorkingSetSize});
  writeLine(write, sink, "WorkingSetSize = %zu", {memory->workingSetSize});
  writeLine(write, sink, "QuotaPeakPagedPoolUsage = %zu", {memory->quotaPeakPagedPoolUsage});
  writeLine(write, sink, "QuotaPagedPoolUsage = %zu", {memory->quotaPagedPoolUsage});
  writeLine(write, sink, "QuotaPeakNonPagedPoolUsage = %zu", {memory->quotaPeakNonPagedPoolUsage});
  writeLine(write, sink, "QuotaNonPagedPoolUsage = %zu", {memory->quotaNonPagedPoolUsage});
  writeLine(write, sink, "PagefileUsage = %zu", {memory->pagefileUsage});
  writeLine(write, sink, "PeakPagefileUsage = %zu", {memory->peakPagefileUsage});
  writeLine(write, sink, "");
}

bool thrownCode(uint32_t& code) {
  const std::exception_ptr current = std::current_exception();
  if (!current) return false;
  try {
    // Rethrowing is the only way to inspect the exception's type. Catch clauses apply no integral
    // conversions, so only a thrown uint32_t or int32_t matches. Any other type falls through to
    // return false.
    std::rethrow_exception(current);
  } catch (uint32_t thrown) {
    code = thrown;
    return true;
  } catch (int32_t thrown) {
    code = static_cast<uint32_t>(thrown);
    return true;
  } catch (...) {
  }
  return false;
}
