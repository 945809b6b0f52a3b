#include <cerrno>

#include "support/errors.h"

uint32_t lastError() { return win32FromErrno(errno); }

void throwLastError() { throw lastError(); }

// On POSIX the system category carries errno values too.
uint32_t win32FromErrorCode(const std::error_code& error) {
  if (!error) return 0;
  return win32FromErrno(error.value());
}
