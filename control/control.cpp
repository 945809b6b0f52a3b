/*
 * Shared helpers for the platform control code. waitForServiceState polls queryServiceState
 * against a millisecond counter until the wanted state appears or kServiceWaitMilliseconds pass.
 * isSafePipeName screens names before notifyPipe puts them into a pipe path.
 */
#include "control/control.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "control/control_native.h"
#include "support/clock.h"

void waitForServiceState(const wServiceHandle& service, uint32_t state) {
  const uint64_t start = counterMilliseconds();
  while (counterMilliseconds() - start < kServiceWaitMilliseconds) {
    uint32_t current = 0;
    // A failed query counts like a mismatch, so polling goes on until the time runs out.
    if (queryServiceState(service, current) && current == state) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// "\\.\" paths are normalised, so a ".." component would climb out of "pipe\" to any device or file.
bool isSafePipeName(std::u16string_view name) {
  if (name.empty() || name.find(u'\0') != std::u16string_view::npos) return false;
  size_t start = 0;
  // Using <= also checks the part after the last separator: for "a\\.." the parts are "a" and then
  // "..", so the name is rejected.
  while (start <= name.size()) {
    const size_t end = std::min(name.find_first_of(u"\\/", start), name.size());
    const std::u16string_view component = name.substr(start, end - start);
    if (component == u"." || component == u"..") return false;
    start = end + 1;
  }
  return true;
}
