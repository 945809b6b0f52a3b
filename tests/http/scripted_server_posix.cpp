/*
 * POSIX forms of the scripted socket calls. Descriptors are carried as intptr_t, and a failed
 * accept becomes kNoSocket (-1). Every socket is created with SOCK_CLOEXEC so it is not inherited
 * across exec.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/http/scripted_server.h"

namespace scripted {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

intptr_t listenOnLoopback(uint16_t& port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose a free port; getsockname then reads back the one it chose.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 16);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

intptr_t acceptOne(intptr_t listener) {
  const int connection = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return connection < 0 ? kNoSocket : connection;
}

void knock(uint16_t port) {
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  close(client);
}

std::string receiveSome(intptr_t socket) {
  char block[4096];
  // recv returns 0 at end of stream and -1 on error; both become the empty string that callers
  // treat as the end.
  const ssize_t length = recv(static_cast<int>(socket), block, sizeof block, 0);
  return length > 0 ? std::string(block, static_cast<size_t>(length)) : std::string();
}

void sendAll(intptr_t socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL, sending to a peer that has closed returns an error instead of raising
    // SIGPIPE, which would end the test process. A partial send moves the view forward and the
    // loop sends the rest.
    const ssize_t sent = send(static_cast<int>(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

void closeGracefully(intptr_t socket) {
  // SHUT_WR sends the end-of-stream marker after the queued bytes. The peer then reads the full
  // answer followed by a clean end, rather than a reset caused by unread input.
  shutdown(static_cast<int>(socket), SHUT_WR);
  close(static_cast<int>(socket));
}

}  // namespace scripted
