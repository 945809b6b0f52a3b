/*
 * Implements the clock functions on POSIX: local time comes from CLOCK_REALTIME through
 * localtime_r, and the counter counts CLOCK_MONOTONIC nanoseconds, so its frequency is 10^9.
 */
#include <ctime>

#include "support/clock.h"

namespace {
constexpr int64_t kNanosecondsPerSecond = 1000000000;
}

wLocalTime localTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  // tm counts years from 1900 and months from 0, hence the offsets.
  return {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
          static_cast<uint16_t>(local.tm_wday), static_cast<uint16_t>(local.tm_mday),
          static_cast<uint16_t>(local.tm_hour), static_cast<uint16_t>(local.tm_min),
          // A leap second shows as the 59th, as Windows shows it.
          static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec), static_cast<uint16_t>(now.tv_nsec / 1000000)};
}

int64_t queryCounter() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // In an int64_t, nanoseconds last about 292 years of monotonic time.
  return now.tv_sec * kNanosecondsPerSecond + now.tv_nsec;
}

int64_t queryCounterFrequency() { return kNanosecondsPerSecond; }
