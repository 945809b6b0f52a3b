#include "support/errors.h"

#include <cerrno>
#include <utility>

namespace {

// One table for both platforms: errno values differ between C libraries, the names do not. Where two
// names share a value (EWOULDBLOCK and EAGAIN on Linux) the first row wins, and both mean the same.
constexpr std::pair<int, uint32_t> kErrnoCodes[] = {
    {EPERM, 5},
    {ENOENT, 2},
    {ENOTDIR, 3},
    {EACCES, 5},
    {EISDIR, 5},
    {EBADF, 6},
    {ENOMEM, 8},
    {EINVAL, 87},
    {EEXIST, 183},
    {ENOTEMPTY, 145},
    {ENOSPC, 112},
    {EPIPE, 109},
    {EMFILE, 4},
    {ENFILE, 4},
    {EXDEV, 17},
    {EROFS, 19},
    {ENOSYS, 50},
    {EBUSY, 170},
    {ENAMETOOLONG, 206},
    {EFBIG, 223},
    {ECANCELED, 995},
    {ELOOP, 1921},
    {EINTR, 10004},
    {EWOULDBLOCK, 10035},
    {EAGAIN, 10035},
    {EINPROGRESS, 10036},
    {EALREADY, 10037},
    {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043},
    {EOPNOTSUPP, 10045},
    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},
    {ENETUNREACH, 10051},
    {ENETRESET, 10052},
    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},
    {ENOBUFS, 10055},
    {EISCONN, 10056},
    {ENOTCONN, 10057},
    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},
    {EHOSTUNREACH, 10065},
};

}  // namespace

uint32_t win32FromErrno(int error) {
  for (const auto& [value, code] : kErrnoCodes) {
    if (value == error) return code;
  }
  return kApplicationErrorBit | static_cast<uint32_t>(error);
}
