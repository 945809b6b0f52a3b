/*
 * The POSIX side of wClientSocket: open makes a non-blocking, close-on-exec socket, connect starts
 * the connection and then waits for it with poll, and send and receive make one call each and map
 * errno to an Outcome. connect and waitReadable share pollOnce, so every wait is bounded by a
 * time-out in milliseconds. A handle is closed only by the destructor.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/client_socket.h"

namespace {

int fd(uintptr_t handle) { return static_cast<int>(handle); }

// EINPROGRESS is what a non-blocking connect reports while the connection is still being set up.
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS; }

// poll rather than select: select cannot watch descriptors at or above FD_SETSIZE.
short pollOnce(int socket, short events, uint32_t timeout) {
  pollfd entry{socket, events, 0};
  int result;
  // After a signal, poll is called again with the whole time-out, not with what was left of it.
  do {
    result = poll(&entry, 1, static_cast<int>(timeout));
  } while (result < 0 && errno == EINTR);
  // A time-out and a poll error both give 0, which every caller reads as not ready.
  return result > 0 ? entry.revents : 0;
}

}  // namespace

wClientSocket::~wClientSocket() {
  if (handle_ != kNoSocket) ::close(fd(handle_));
}

bool wClientSocket::open() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket < 0) return false;
  // The handle is stored before the ioctl, so a socket that cannot be made non-blocking is still
  // closed by the destructor.
  handle_ = static_cast<uintptr_t>(socket);
  int nonBlocking = 1;
  return ioctl(socket, FIONBIO, &nonBlocking) == 0;
}

bool wClientSocket::connect(const wSockaddrIn& address, uint32_t timeout) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = address.port;
  target.sin_addr.s_addr = address.address;
  if (::connect(fd(handle_), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return true;
  if (!wouldBlock(errno)) return false;
  const short events = pollOnce(fd(handle_), POLLOUT, timeout);
  // A refused connection can also report POLLOUT, so the error bits must be clear as well.
  return (events & POLLOUT) != 0 && (events & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

wClientSocket::Outcome wClientSocket::send(const void* data, size_t length) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. Any count,
  // even a partial one, is done.
  if (::send(fd(handle_), data, length, MSG_NOSIGNAL) >= 0) return Outcome::done;
  return wouldBlock(errno) ? Outcome::wouldBlock : Outcome::failed;
}

wClientSocket::Received wClientSocket::receive(void* buffer, size_t capacity) {
  ssize_t received;
  do {
    received = ::recv(fd(handle_), buffer, capacity, 0);
  } while (received < 0 && errno == EINTR);
  // A count of 0 is the peer's close, or a zero capacity.
  if (received >= 0) return {Outcome::done, static_cast<size_t>(received)};
  return {wouldBlock(errno) ? Outcome::wouldBlock : Outcome::failed, 0};
}

bool wClientSocket::waitReadable(uint32_t timeout) {
  // A close or an error also wakes the wait; the next receive reports it.
  const short events = pollOnce(fd(handle_), POLLIN, timeout);
  // POLLHUP and POLLERR count as readable; POLLNVAL means the descriptor itself is not open.
  return events != 0 && (events & POLLNVAL) == 0;
}
