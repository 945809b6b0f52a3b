#include "fuzz/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "net/networking.h"
#include "support/completion_port.h"

// Each resolver helper thread's alternate signal stack would otherwise keep the sanitizer's from being
// freed, until a long run has no memory mappings left.
extern "C" const char* __asan_default_options() { return "use_sigaltstack=0"; }

// The engine starts a worker whenever every worker is busy, so one can be starting while libFuzzer's
// check after an input looks for leaks. That check has been seen to miss such a thread's own roots and
// to report the two things a worker allocates for itself as it starts (its signal stack, and glibc's
// record of that thread_local's destructor), which live as long as the thread; the sanitized test run
// still checks them at every program's exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:prepareThreadForCrashes\nleak:__cxa_thread_atexit_impl\n";
}

namespace fuzzing {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

void startEngine() {
  static std::once_flag started;
  std::call_once(started, [] {
    startNetworking();
    createCompletionPort();
  });
}

Listener listenOnLoopback() {
  Listener listener;
  listener.descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (listener.descriptor < 0 || bind(listener.descriptor, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener.descriptor, 16) != 0 ||
      getsockname(listener.descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

int acceptConnection(const Listener& listener) {
  return accept4(listener.descriptor, nullptr, nullptr, SOCK_CLOEXEC);
}

int connectToLoopback(uint16_t port) {
  const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return -1;
  const timeval limit{5, 0};
  setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const sockaddr_in address = loopback(port);
  if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

bool sendAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

void finishSending(int descriptor) { shutdown(descriptor, SHUT_WR); }

std::string receiveToEnd(int descriptor, size_t limit) {
  std::string received;
  char chunk[4096];
  while (received.size() < limit) {
    const ssize_t count = recv(descriptor, chunk, sizeof chunk, 0);
    if (count <= 0) break;
    received.append(chunk, static_cast<size_t>(count));
  }
  return received;
}

void receiveHead(int descriptor) {
  std::string received;
  char chunk[4096];
  while (received.find("\r\n\r\n") == std::string::npos) {
    const ssize_t count = recv(descriptor, chunk, sizeof chunk, 0);
    if (count <= 0) return;
    received.append(chunk, static_cast<size_t>(count));
  }
}

void closeSocket(int descriptor) {
  if (descriptor >= 0) close(descriptor);
}

}  // namespace fuzzing
