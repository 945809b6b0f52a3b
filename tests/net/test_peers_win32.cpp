#include <winsock2.h>

#include "tests/net/net_test.h"

namespace {

// The port is given in host order and converted here; port 0 lets bind pick any free port.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The address starts zeroed, so if getsockname fills nothing, the port read back is 0.
uint16_t boundPort(SOCKET socket) {
  sockaddr_in address{};
  int length = sizeof address;
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

TestStream::TestStream(uint16_t port) : socket_(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
  const sockaddr_in address = loopback(port);
  if (connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
}

TestStream::~TestStream() {
  if (connected()) closesocket(socket_);
}

bool TestStream::connected() const { return socket_ != INVALID_SOCKET; }

uint16_t TestStream::localPort() const { return boundPort(socket_); }

// ::send may take only part of the buffer, so the loop drops what went out and retries with the
// rest; a result of zero or less ends with false.
bool TestStream::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::string TestStream::receive(size_t atMost) {
  std::string bytes(atMost, '\0');
  const int received = recv(socket_, bytes.data(), static_cast<int>(atMost), 0);
  bytes.resize(received > 0 ? static_cast<size_t>(received) : 0);
  return bytes;
}

// Reads in 64 KiB pieces until a receive comes back empty, whether the peer shut down its side or
// the call failed.
std::string TestStream::receiveUntilEnd() {
  std::string all;
  for (std::string part = receive(65536); !part.empty(); part = receive(65536)) all += part;
  return all;
}

void TestStream::shutdownSending() { shutdown(socket_, SD_SEND); }

TestDatagram::TestDatagram() : socket_(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {
  const sockaddr_in address = loopback(0);
  bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

TestDatagram::~TestDatagram() { closesocket(socket_); }

uint16_t TestDatagram::port() const { return boundPort(socket_); }

// True only when the whole datagram went out in one sendto call.
bool TestDatagram::sendTo(uint16_t port, std::string_view bytes) {
  const sockaddr_in address = loopback(port);
  return sendto(socket_, bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == static_cast<int>(bytes.size());
}

std::string TestDatagram::receive() {
  std::string bytes(65536, '\0');
  const int received = recv(socket_, bytes.data(), static_cast<int>(bytes.size()), 0);
  bytes.resize(received > 0 ? static_cast<size_t>(received) : 0);
  return bytes;
}
