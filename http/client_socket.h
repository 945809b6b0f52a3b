#pragma once
// The blocking-style TCP socket of the HTTP client: a non-blocking, non-inheritable IPv4 stream socket
// whose waits are bounded by time-outs. Only system calls live behind it.
#include <cstddef>
#include <cstdint>

#include "net/address.h"

class wClientSocket {
public:
  wClientSocket() = default;
  ~wClientSocket();
  wClientSocket(const wClientSocket&) = delete;
  wClientSocket& operator=(const wClientSocket&) = delete;

  // Creates the socket; false when it cannot be made non-blocking and non-inheritable.
  bool open();
  // Connects, waiting at most timeout milliseconds; true once the connection stands.
  bool connect(const wSockaddrIn& address, uint32_t timeout);

  enum class Outcome { done, wouldBlock, failed };
  // One send call; a partial send is not resumed.
  Outcome send(const void* data, size_t length);

  struct Received {
    Outcome outcome;
    size_t length;  // 0 with done: the peer closed (or no room was offered)
  };
  Received receive(void* buffer, size_t capacity);
  // Waits at most timeout milliseconds for data, the peer's close or an error to be readable.
  bool waitReadable(uint32_t timeout);

private:
  uintptr_t handle_ = kNoSocket;
  static constexpr uintptr_t kNoSocket = UINTPTR_MAX;  // INVALID_SOCKET on Windows, -1 on POSIX
};
