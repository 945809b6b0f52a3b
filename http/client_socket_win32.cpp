/*
 * The Winsock side of wClientSocket: it makes the same calls as the POSIX side, but waits with
 * select and reads errors from WSAGetLastError. <winsock2.h> has to come before <windows.h>, which
 * would otherwise bring in the older <winsock.h>, whose declarations clash with it. Lengths are
 * clamped to the int that Winsock takes, and every wait goes through selectOnce.
 */
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <climits>

#include "http/client_socket.h"

namespace {

SOCKET native(uintptr_t handle) { return static_cast<SOCKET>(handle); }

timeval toTimeval(uint32_t milliseconds) {
  // For example, 2500 ms gives 2 seconds and 500000 microseconds.
  return {static_cast<long>(milliseconds / 1000), static_cast<long>(milliseconds % 1000 * 1000)};
}

// Winsock lengths are int: a larger length is cut to INT_MAX, which leaves a partial send or a
// shorter receive.
int clampLength(size_t length) { return static_cast<int>(std::min<size_t>(length, INT_MAX)); }

// True when select finds the socket ready in the one direction asked for, with nothing in its
// exception set, before the time-out.
bool selectOnce(SOCKET socket, bool forWriting, uint32_t timeout) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  timeval limit = toTimeval(timeout);
  // Winsock ignores select's first argument. Both a time-out (0) and SOCKET_ERROR give false.
  if (select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, &failed, &limit) <= 0) return false;
  return FD_ISSET(socket, &ready) && !FD_ISSET(socket, &failed);
}

}  // namespace

wClientSocket::~wClientSocket() {
  if (handle_ != kNoSocket) closesocket(native(handle_));
}

bool wClientSocket::open() {
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return false;
  // The handle is stored first, so that a failure of either step below still leaves the socket for
  // the destructor to close.
  handle_ = static_cast<uintptr_t>(socket);
  u_long nonBlocking = 1;
  // SetHandleInformation clears the inherit flag, so child processes do not get the socket.
  return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0 &&
         SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

bool wClientSocket::connect(const wSockaddrIn& address, uint32_t timeout) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = address.port;
  target.sin_addr.s_addr = address.address;
  if (::connect(native(handle_), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return true;
  // A non-blocking connect in progress reports WSAEWOULDBLOCK. If the connect fails later, select
  // puts the socket in the exception set.
  return WSAGetLastError() == WSAEWOULDBLOCK && selectOnce(native(handle_), true, timeout);
}

wClientSocket::Outcome wClientSocket::send(const void* data, size_t length) {
  if (::send(native(handle_), static_cast<const char*>(data), clampLength(length), 0) != SOCKET_ERROR) {
    return Outcome::done;
  }
  return WSAGetLastError() == WSAEWOULDBLOCK ? Outcome::wouldBlock : Outcome::failed;
}

wClientSocket::Received wClientSocket::receive(void* buffer, size_t capacity) {
  const int received = ::recv(native(handle_), static_cast<char*>(buffer), clampLength(capacity), 0);
  // A received count of 0 means the peer closed.
  if (received != SOCKET_ERROR) return {Outcome::done, static_cast<size_t>(received)};
  return {WSAGetLastError() == WSAEWOULDBLOCK ? Outcome::wouldBlock : Outcome::failed, 0};
}

bool wClientSocket::waitReadable(uint32_t timeout) { return selectOnce(native(handle_), false, timeout); }
