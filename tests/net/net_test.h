#pragma once
// Helpers shared by the networking tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/common/engine_environment.h"
#include "tests/common/loopback.h"


// Starts from a fresh engine with no workers, as a process has after set-up.
void restartEngine();

// Holds the thread that starts the next worker right after it has created the worker's thread (the
// engine lock held), until release() or the end of the object: the window between a worker's creation
// and whatever its starter does next, made as wide as a test needs.
class HeldWorkerStart {
public:
  HeldWorkerStart();
  ~HeldWorkerStart();
  HeldWorkerStart(const HeldWorkerStart&) = delete;
  HeldWorkerStart& operator=(const HeldWorkerStart&) = delete;

  // Waits until a starter is held; false after kPatience.
  bool reached();
  void release();
};

// The calling thread's name as debuggers see it, in UTF-8; empty when the system cannot tell.
std::string currentThreadName();
// How many threads of this process have a name that begins with prefix.
int countThreadsNamedLike(const std::string& prefix);

// Takes every free descriptor of the process but `spare`, under a lowered limit, until giveBack() or
// the end of the object. Where descriptors have no such limit it takes nothing and taken() is false.
class DescriptorsTaken {
public:
  explicit DescriptorsTaken(int spare);
  ~DescriptorsTaken();
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

  bool taken() const { return taken_; }
  void giveBack();

private:
  bool taken_ = false;
  std::vector<int> fillers_;
  uint64_t previousLimit_ = 0;
};

// A blocking TCP client of the system's plain sockets, connected to 127.0.0.1:port.
class TestStream {
public:
  explicit TestStream(uint16_t port);
  ~TestStream();
  TestStream(const TestStream&) = delete;
  TestStream& operator=(const TestStream&) = delete;

  bool connected() const;
  uint16_t localPort() const;
  bool send(std::string_view bytes);
  // Up to atMost bytes from one receive; empty at the end of the stream or on an error.
  std::string receive(size_t atMost);
  // Everything until the peer ends the stream.
  std::string receiveUntilEnd();
  void shutdownSending();

private:
  loopback::Socket socket_;
};

// A blocking UDP socket of the system's plain sockets, bound to 127.0.0.1 on a port the system chose.
class TestDatagram {
public:
  TestDatagram();
  ~TestDatagram();
  TestDatagram(const TestDatagram&) = delete;
  TestDatagram& operator=(const TestDatagram&) = delete;

  uint16_t port() const;
  bool sendTo(uint16_t port, std::string_view bytes);
  // The next datagram (up to 64 KiB).
  std::string receive();

private:
  loopback::Socket socket_;
};
