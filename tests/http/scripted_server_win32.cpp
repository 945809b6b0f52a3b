/*
 * Winsock forms of the scripted socket calls. A SOCKET handle is carried in intptr_t and converted
 * back through native; INVALID_SOCKET from accept becomes kNoSocket. Closing goes through
 * closesocket, and shutting down the sending side uses SD_SEND.
 */
#include <winsock2.h>

#include <algorithm>
#include <climits>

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

SOCKET native(intptr_t socket) { return static_cast<SOCKET>(socket); }

}  // namespace

intptr_t listenOnLoopback(uint16_t& port) {
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = loopback(0);
  // Winsock's getsockname takes an int length rather than socklen_t.
  int length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 16);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return static_cast<intptr_t>(listener);
}

intptr_t acceptOne(intptr_t listener) {
  const SOCKET connection = accept(native(listener), nullptr, nullptr);
  return connection == INVALID_SOCKET ? kNoSocket : static_cast<intptr_t>(connection);
}

void knock(uint16_t port) {
  const SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const sockaddr_in address = loopback(port);
  connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  closesocket(client);
}

std::string receiveSome(intptr_t socket) {
  char block[4096];
  // recv returns 0 when the peer has finished and SOCKET_ERROR (-1) on failure; both give the
  // empty string.
  const int length = recv(native(socket), block, sizeof block, 0);
  return length > 0 ? std::string(block, static_cast<size_t>(length)) : std::string();
}

void sendAll(intptr_t socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // send takes an int length, so each call is capped at INT_MAX and the loop sends what remains.
    // A SOCKET_ERROR result stops sending silently.
    const int sent = send(native(socket), bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)), 0);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

void closeGracefully(intptr_t socket) {
  // SD_SEND ends only the sending direction, so already queued bytes reach the peer before
  // closesocket.
  shutdown(native(socket), SD_SEND);
  closesocket(native(socket));
}

}  // namespace scripted
