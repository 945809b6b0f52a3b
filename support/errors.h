#pragma once
// Error codes are Win32 codes on every platform (0 = success), so log lines mean the same everywhere.
#include <cstdint>
#include <system_error>

// The calling thread's last error: GetLastError() on Windows, errno mapped on POSIX.
uint32_t lastError();

// Raises the last error as the bare unsigned 32-bit code (the way infrastructure failures end).
[[noreturn]] void throwLastError();

// errno to the nearest Win32 code; an unmapped errno e becomes 0x20000000 | e. The POSIX layer maps
// every errno with it; on Windows the C run-time's errno values (std::filesystem reports some) too.
uint32_t win32FromErrno(int error);

// The Win32 code of an error reported by the standard library (errno values or the system's codes).
uint32_t win32FromErrorCode(const std::error_code& error);

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorUnidentified = 1287;
constexpr uint32_t kApplicationErrorBit = 0x20000000;
