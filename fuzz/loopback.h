#pragma once
// Blocking loopback sockets for the targets that drive the HTTP code over a real connection, and the
// engine set-up those need.
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzing {

// The completion engine and networking, started once per process.
void startEngine();

// A listening socket on 127.0.0.1 with a system-chosen port.
struct Listener {
  int descriptor = -1;
  uint16_t port = 0;
};
Listener listenOnLoopback();
// The next connection to the listener, or -1.
int acceptConnection(const Listener& listener);

// A connection to 127.0.0.1:port, or -1. Receives time out after a few seconds, so that a peer that
// never answers shows up as a fuzzer time-out at worst.
int connectToLoopback(uint16_t port);
bool sendAll(int descriptor, std::string_view bytes);
// Tells the peer that nothing more comes (a half close).
void finishSending(int descriptor);
// Reads until the peer closes, an error, or limit bytes.
std::string receiveToEnd(int descriptor, size_t limit);
// Reads until an empty line ends a request head (or the peer stops sending).
void receiveHead(int descriptor);
void closeSocket(int descriptor);

}  // namespace fuzzing
