#pragma once
// Error codes are Win32 codes on every platform (0 = success), so log lines mean the same everywhere.
#include <cstdint>

// The calling thread's last error: GetLastError() on Windows, errno mapped on POSIX.
uint32_t lastError();

// Raises the last error as the bare unsigned 32-bit code (the way infrastructure failures end).
[[noreturn]] void throwLastError();

// POSIX layer: errno to the nearest Win32 code; an unmapped errno e becomes 0x20000000 | e.
uint32_t win32FromErrno(int error);

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorUnidentified = 1287;
