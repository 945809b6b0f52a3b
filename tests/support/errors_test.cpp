/*
 * Checks the translation of POSIX errno values and std::error_code values into Win32-style numeric
 * codes. It also checks that lastError and throwLastError report the code of the most recent
 * failed wFile call.
 */
#include "support/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "support/files.h"

TEST(Errors, MapsErrnoToNearestWin32Code) {
  const struct {
    int error;
    uint32_t code;
  } cases[] = {
      {ENOENT, 2},          {ENOTDIR, 3},          {EACCES, 5},           {EPERM, 5},
      {EBADF, 6},           {ENOMEM, 8},           {EINVAL, 87},          {EEXIST, 183},
      {ENOTEMPTY, 145},     {ENOSPC, 112},         {EPIPE, 109},          {ECONNREFUSED, 10061},
      {ETIMEDOUT, 10060},   {ECONNRESET, 10054},   {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
      {ENETUNREACH, 10051}, {EHOSTUNREACH, 10065}, {ECONNABORTED, 10053}, {EWOULDBLOCK, 10035},
      {EAGAIN, 10035},      {EINPROGRESS, 10036},  {EMSGSIZE, 10040},     {ENOTCONN, 10057},
  };
  // Each errno is checked on its own so that a failure names it. EACCES and EPERM share one code,
  // as do EWOULDBLOCK and EAGAIN.
  for (const auto& c : cases) EXPECT_EQ(win32FromErrno(c.error), c.code) << "errno " << c.error;
}

TEST(Errors, KeepsAnUnmappedErrnoBehindTheApplicationBit) {
  // 0x7654 has no mapping, so it comes back with bit 0x20000000 set above it: 0x7654 becomes
  // 0x20007654, through either entry point.
  EXPECT_EQ(win32FromErrno(0x7654), 0x20007654u);
  EXPECT_EQ(win32FromErrorCode(std::error_code(0x7654, std::generic_category())), 0x20007654u);
}

TEST(Errors, TranslatesStandardLibraryErrors) {
  EXPECT_EQ(win32FromErrorCode({}), 0u);
  EXPECT_EQ(win32FromErrorCode(std::make_error_code(std::errc::no_such_file_or_directory)), 2u);
  EXPECT_EQ(win32FromErrorCode(std::make_error_code(std::errc::directory_not_empty)), 145u);
}

TEST(Errors, LastErrorIsTheCodeOfTheFailedCallAndThrowsBare) {
  wFile file;
  ASSERT_EQ(file.open(u"no such file", true, false, true, false, false, kOpenExisting, 0), kErrorFileNotFound);
  EXPECT_EQ(lastError(), kErrorFileNotFound);
  try {
    // The code is thrown as a bare uint32_t rather than an exception object, so only a catch on
    // that type receives it.
    throwLastError();
  } catch (uint32_t code) {
    EXPECT_EQ(code, kErrorFileNotFound);
    return;
  }
  FAIL() << "nothing thrown";
}
