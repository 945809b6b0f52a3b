#include "support/clock.h"

// Read again by prepareProcess; set here too so that code running before set-up divides by a real rate.
int64_t CounterFrequency = queryCounterFrequency();

uint64_t counterMilliseconds() {
  const int64_t ticks = queryCounter();
  return static_cast<uint64_t>(ticks / CounterFrequency * 1000 + ticks % CounterFrequency * 1000 / CounterFrequency);
}
