#include "support/clock.h"

// Read again by prepareProcess; set here too so that code running before set-up divides by a real rate.
int64_t CounterFrequency = queryCounterFrequency();
