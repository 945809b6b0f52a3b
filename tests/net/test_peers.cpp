/*
 * Implements the net_test.h peers over the loopback helpers, each member forwarding to one
 * loopback call on the socket it holds.
 */
#include "tests/net/net_test.h"

TestStream::TestStream(uint16_t port) : socket_(loopback::connect(port)) {}

TestStream::~TestStream() {
  // A failed connect leaves kNoSocket, which must not be closed.
  if (connected()) loopback::close(socket_);
}

bool TestStream::connected() const { return socket_ != loopback::kNoSocket; }

uint16_t TestStream::localPort() const { return loopback::localPort(socket_); }

bool TestStream::send(std::string_view bytes) { return loopback::sendAll(socket_, bytes); }

std::string TestStream::receive(size_t atMost) { return loopback::receive(socket_, atMost); }

std::string TestStream::receiveUntilEnd() {
  std::string all;
  // Reads in 64 KiB pieces until a receive comes back empty, which happens at the end of the
  // stream and also on an error.
  for (std::string part = receive(65536); !part.empty(); part = receive(65536)) all += part;
  return all;
}

void TestStream::shutdownSending() { loopback::shutdownSending(socket_); }

TestDatagram::TestDatagram() : socket_(loopback::bindDatagram()) {}

TestDatagram::~TestDatagram() { loopback::close(socket_); }

uint16_t TestDatagram::port() const { return loopback::localPort(socket_); }

bool TestDatagram::sendTo(uint16_t port, std::string_view bytes) { return loopback::sendTo(socket_, port, bytes); }

std::string TestDatagram::receive() { return loopback::receive(socket_, 65536); }
