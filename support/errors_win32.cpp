#include <windows.h>

#include "support/errors.h"

uint32_t lastError() { return GetLastError(); }

void throwLastError() { throw static_cast<uint32_t>(GetLastError()); }

// The run-time library reports some failures as errno values (generic category) and the rest as
// Win32 codes (system category).
uint32_t win32FromErrorCode(const std::error_code& error) {
  if (!error) return 0;
  if (error.category() == std::generic_category()) return win32FromErrno(error.value());
  return static_cast<uint32_t>(error.value());
}
