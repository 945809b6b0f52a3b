#include <winsock2.h>

#include <algorithm>
#include <climits>

#include "tests/common/loopback.h"

namespace loopback {
namespace {

sockaddr_in address(uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  result.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return result;
}

SOCKET native(Socket socket) { return static_cast<SOCKET>(socket); }

Socket wrapped(SOCKET socket) { return socket == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(socket); }

// Winsock takes lengths as int, so a 3 GB buffer is cut to INT_MAX bytes per call, and sendAll
// loops for the rest.
int clamped(size_t length) { return static_cast<int>(std::min<size_t>(length, INT_MAX)); }

// Port 0 leaves the choice of port to the system.
Socket bound(int type) {
  const SOCKET socket = ::socket(AF_INET, type, 0);
  const sockaddr_in any = address(0);
  ::bind(socket, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  return wrapped(socket);
}

}  // namespace

Socket listen() {
  const Socket listener = bound(SOCK_STREAM);
  ::listen(native(listener), 16);
  return listener;
}

Socket accept(Socket listener) { return wrapped(::accept(native(listener), nullptr, nullptr)); }

Socket connect(uint16_t port) {
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in peer = address(port);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return wrapped(socket);
  ::closesocket(socket);
  return kNoSocket;
}

Socket bindDatagram() { return bound(SOCK_DGRAM); }

uint16_t localPort(Socket socket) {
  sockaddr_in local{};
  int length = sizeof local;
  ::getsockname(native(socket), reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

bool sendAll(Socket socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = ::send(native(socket), bytes.data(), clamped(bytes.size()), 0);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::string receive(Socket socket, size_t atMost) {
  std::string bytes(atMost, '\0');
  const int received = ::recv(native(socket), bytes.data(), clamped(atMost), 0);
  // A closed peer (0) and an error (-1) both give an empty string.
  bytes.resize(received > 0 ? static_cast<size_t>(received) : 0);
  return bytes;
}

bool sendTo(Socket socket, uint16_t port, std::string_view bytes) {
  const sockaddr_in peer = address(port);
  return ::sendto(native(socket), bytes.data(), clamped(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&peer),
                  sizeof peer) == static_cast<int>(bytes.size());
}

void shutdownSending(Socket socket) { ::shutdown(native(socket), SD_SEND); }

void close(Socket socket) { ::closesocket(native(socket)); }

}  // namespace loopback
