#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/net/net_test.h"

namespace {

// Converts the port and the address to network byte order. Port 0 asks the system to choose a
// port.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

uint16_t boundPort(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // The result is unchecked: on failure the address stays zeroed, so the port returned is 0.
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

int descriptor(uint64_t socket) { return static_cast<int>(socket); }

}  // namespace

// If socket() fails its -1 casts to ~0, so connect then fails and the stream ends up marked
// unconnected anyway.
TestStream::TestStream(uint16_t port) : socket_(static_cast<uint64_t>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))) {
  const sockaddr_in address = loopback(port);
  if (connect(descriptor(socket_), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(descriptor(socket_));
    socket_ = ~uint64_t{0};
  }
}

TestStream::~TestStream() {
  if (connected()) ::close(descriptor(socket_));
}

bool TestStream::connected() const { return socket_ != ~uint64_t{0}; }

uint16_t TestStream::localPort() const { return boundPort(descriptor(socket_)); }

bool TestStream::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. The
    // loop is there because a send may take only part of the bytes.
    const ssize_t sent = ::send(descriptor(socket_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::string TestStream::receive(size_t atMost) {
  std::string bytes(atMost, '\0');
  const ssize_t received = recv(descriptor(socket_), bytes.data(), atMost, 0);
  // Both -1 (error) and 0 (end of stream) give an empty string.
  bytes.resize(received > 0 ? static_cast<size_t>(received) : 0);
  return bytes;
}

std::string TestStream::receiveUntilEnd() {
  std::string all;
  for (std::string part = receive(65536); !part.empty(); part = receive(65536)) all += part;
  return all;
}

// Shutting down writing sends the end of the stream to the peer, while receiving stays open.
void TestStream::shutdownSending() { shutdown(descriptor(socket_), SHUT_WR); }

TestDatagram::TestDatagram() : socket_(static_cast<uint64_t>(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))) {
  const sockaddr_in address = loopback(0);
  bind(descriptor(socket_), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

TestDatagram::~TestDatagram() { ::close(descriptor(socket_)); }

uint16_t TestDatagram::port() const { return boundPort(descriptor(socket_)); }

bool TestDatagram::sendTo(uint16_t port, std::string_view bytes) {
  const sockaddr_in address = loopback(port);
  // Returns true only if the whole datagram was accepted in one call.
  return sendto(descriptor(socket_), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == static_cast<ssize_t>(bytes.size());
}

std::string TestDatagram::receive() {
  // 65536 bytes holds any UDP payload, so no datagram is cut.
  std::string bytes(65536, '\0');
  const ssize_t received = recv(descriptor(socket_), bytes.data(), bytes.size(), 0);
  bytes.resize(received > 0 ? static_cast<size_t>(received) : 0);
  return bytes;
}
