#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

int native(Socket socket) { return static_cast<int>(socket); }

// Negative descriptors become kNoSocket, the one failure value callers test for.
Socket wrapped(int descriptor) { return descriptor < 0 ? kNoSocket : descriptor; }

// Binding port 0 lets the system pick a free port, which localPort reads back.
Socket bound(int type) {
  const int descriptor = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in any = address(0);
  ::bind(descriptor, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  return wrapped(descriptor);
}

}  // namespace

Socket listen() {
  const Socket listener = bound(SOCK_STREAM);
  ::listen(native(listener), 16);
  return listener;
}

// accept4 sets close-on-exec on the accepted socket in the same call.
Socket accept(Socket listener) { return wrapped(::accept4(native(listener), nullptr, nullptr, SOCK_CLOEXEC)); }

Socket connect(uint16_t port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in peer = address(port);
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return wrapped(descriptor);
  ::close(descriptor);
  return kNoSocket;
}

Socket bindDatagram() { return bound(SOCK_DGRAM); }

uint16_t localPort(Socket socket) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(native(socket), reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

bool sendAll(Socket socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; partial sends
    // loop, e.g. 10 bytes going out as 6 then 4.
    const ssize_t sent = ::send(native(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::string receive(Socket socket, size_t atMost) {
  std::string bytes(atMost, '\0');
  const ssize_t received = ::recv(native(socket), bytes.data(), atMost, 0);
  // Errors and end of stream both leave an empty string.
  bytes.resize(received > 0 ? static_cast<size_t>(received) : 0);
  return bytes;
}

bool sendTo(Socket socket, uint16_t port, std::string_view bytes) {
  const sockaddr_in peer = address(port);
  // A datagram counts as sent only when its whole length went out in one call.
  return ::sendto(native(socket), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                  sizeof peer) == static_cast<ssize_t>(bytes.size());
}

void shutdownSending(Socket socket) { ::shutdown(native(socket), SHUT_WR); }

void close(Socket socket) { ::close(native(socket)); }

}  // namespace loopback
