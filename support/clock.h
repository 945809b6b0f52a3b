#pragma once
// Local wall-clock time and the high-resolution counter.
#include <cstdint>

// The fields of a Win32 SYSTEMTIME, in its order.
struct wLocalTime {
  uint16_t year;
  uint16_t month;
  uint16_t dayOfWeek;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};

wLocalTime localTime();
int64_t queryCounter();
int64_t queryCounterFrequency();

// Ticks per second of the counter, read once by prepareProcess.
extern int64_t CounterFrequency;

// Milliseconds on the counter's clock, as whole seconds × 1000 plus the remainder (nothing overflows).
uint64_t counterMilliseconds();
