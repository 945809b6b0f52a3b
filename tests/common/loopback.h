#pragma once
// Plain blocking sockets on 127.0.0.1, the peers and servers the tests set against the code under test.
// On Windows the test program starts Winsock first (startNetworking, from its test environment).
#include <cstdint>
#include <string>
#include <string_view>

namespace loopback {

using Socket = intptr_t;
constexpr Socket kNoSocket = -1;

// A listening stream socket on a port the system chose (see localPort).
Socket listen();
// The next connection in the listener's backlog; kNoSocket on an error.
Socket accept(Socket listener);
// A stream socket connected to port; kNoSocket when nothing listens there.
Socket connect(uint16_t port);
// A datagram socket on a port the system chose.
Socket bindDatagram();
uint16_t localPort(Socket socket);
// false when the connection failed before every byte was handed to the system.
bool sendAll(Socket socket, std::string_view bytes);
// What one receive brings, at most atMost bytes; empty at the end of the stream or on an error.
std::string receive(Socket socket, size_t atMost);
// One datagram to 127.0.0.1:port; true when all of it was sent.
bool sendTo(Socket socket, uint16_t port, std::string_view bytes);
void shutdownSending(Socket socket);
void close(Socket socket);

// Opens and closes a connection to port (which wakes a blocked accept); false when nothing listens there.
bool knock(uint16_t port);
// A port the system just handed out, with nothing listening on it.
uint16_t freePort();

}  // namespace loopback
