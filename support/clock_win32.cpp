/*
 * Implements the clock functions with Win32: GetLocalTime fills wLocalTime field for field, and
 * QueryPerformanceCounter and QueryPerformanceFrequency give the counter and its rate.
 */
#include <windows.h>

#include "support/clock.h"

wLocalTime localTime() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDayOfWeek, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

int64_t queryCounter() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

int64_t queryCounterFrequency() {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}
