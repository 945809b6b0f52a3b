#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <climits>

#include "http/client_socket.h"

namespace {

SOCKET native(uintptr_t handle) { return static_cast<SOCKET>(handle); }

timeval toTimeval(uint32_t milliseconds) {
  return {static_cast<long>(milliseconds / 1000), static_cast<long>(milliseconds % 1000 * 1000)};
}

int clampLength(size_t length) { return static_cast<int>(std::min<size_t>(length, INT_MAX)); }

}  // namespace

wClientSocket::~wClientSocket() {
  if (handle_ != kNoSocket) closesocket(native(handle_));
}

bool wClientSocket::open() {
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return false;
  handle_ = static_cast<uintptr_t>(socket);
  u_long nonBlocking = 1;
  return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0 &&
         SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

bool wClientSocket::connect(const wSockaddrIn& address, uint32_t timeout) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = address.port;
  target.sin_addr.s_addr = address.address;
  if (::connect(native(handle_), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return true;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(native(handle_), &writable);
  FD_SET(native(handle_), &failed);
  timeval limit = toTimeval(timeout);
  if (select(0, nullptr, &writable, &failed, &limit) <= 0) return false;
  return FD_ISSET(native(handle_), &writable) && !FD_ISSET(native(handle_), &failed);
}

wClientSocket::Outcome wClientSocket::send(const void* data, size_t length) {
  if (::send(native(handle_), static_cast<const char*>(data), clampLength(length), 0) != SOCKET_ERROR) {
    return Outcome::done;
  }
  return WSAGetLastError() == WSAEWOULDBLOCK ? Outcome::wouldBlock : Outcome::failed;
}

wClientSocket::Received wClientSocket::receive(void* buffer, size_t capacity) {
  const int received = ::recv(native(handle_), static_cast<char*>(buffer), clampLength(capacity), 0);
  if (received != SOCKET_ERROR) return {Outcome::done, static_cast<size_t>(received)};
  return {WSAGetLastError() == WSAEWOULDBLOCK ? Outcome::wouldBlock : Outcome::failed, 0};
}

bool wClientSocket::waitReadable(uint32_t timeout) {
  fd_set readable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  FD_SET(native(handle_), &readable);
  FD_SET(native(handle_), &failed);
  timeval limit = toTimeval(timeout);
  return select(0, &readable, nullptr, &failed, &limit) > 0 && !FD_ISSET(native(handle_), &failed);
}
