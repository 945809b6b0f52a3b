// Non-blocking sockets driven by the port: each operation is an attempt that the port runs now and
// again whenever the descriptor is ready, until it has finished.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "net/net_system.h"
#include "support/errors.h"

static_assert(sizeof(wSockaddrIn) == sizeof(sockaddr_in));

namespace {

constexpr uint32_t kMoreData = 234;               // ERROR_MORE_DATA
constexpr uint32_t kHandleEof = 38;               // ERROR_HANDLE_EOF
constexpr uint32_t kAddressNotAvailable = 10049;  // WSAEADDRNOTAVAIL

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

uint32_t withSocket(wNativeSocket socket, int (*call)(int descriptor)) {
  return withDescriptor(socket, [call](int descriptor) { return call(descriptor) == 0 ? 0 : lastError(); });
}

int enable(int descriptor, int option) {
  const int on = 1;
  return setsockopt(descriptor, SOL_SOCKET, option, &on, sizeof on);
}

const sockaddr* systemAddress(const wSockaddrIn& address) { return reinterpret_cast<const sockaddr*>(&address); }

// The parts of buffers that remain after skipping the first `skipped` bytes; returns how many.
int remainingParts(const wSocketBuffer* buffers, uint32_t count, uint64_t skipped, iovec (&parts)[2]) {
  int used = 0;
  for (uint32_t i = 0; i < count && i < 2; ++i) {
    if (skipped >= buffers[i].length) {
      skipped -= buffers[i].length;
      continue;
    }
    parts[used++] = {buffers[i].data + skipped, buffers[i].length - skipped};
    skipped = 0;
  }
  return used;
}

// Accepts one connection; the slot receives the local address and then the remote one.
bool acceptOnce(int descriptor, wIoContextAccept* context, uint32_t& error) {
  for (;;) {
    sockaddr_in remote{};
    socklen_t remoteLength = sizeof remote;
    const int accepted =
        accept4(descriptor, reinterpret_cast<sockaddr*>(&remote), &remoteLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
      if (wouldBlock()) return false;
      if (errno == EINTR || errno == ECONNABORTED) continue;  // a connection reset while it waited
      error = lastError();
      return true;
    }
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localLength);
    std::memcpy(context->buffer.data, &local, sizeof local);
    std::memcpy(context->buffer.data + sizeof local, &remote, sizeof remote);
    context->accepted = adoptDescriptor(accepted);
    return true;
  }
}

bool receiveOnce(int descriptor, wIoContextReceive* context, uint32_t& error, uint32_t& count) {
  for (;;) {
    const ssize_t received = recv(descriptor, context->socketBuffer.data, context->socketBuffer.length, 0);
    if (received >= 0) {
      count = static_cast<uint32_t>(received);
      return true;
    }
    if (wouldBlock()) return false;
    if (errno == EINTR) continue;
    error = lastError();
    return true;
  }
}

// A datagram longer than the buffer arrives cut, with ERROR_MORE_DATA.
bool receiveDatagram(int descriptor, wIoContextReceiveFrom* context, uint32_t& error, uint32_t& count) {
  for (;;) {
    iovec part{context->socketBuffer.data, context->socketBuffer.length};
    msghdr message{};
    message.msg_name = &context->source;
    message.msg_namelen = sizeof context->source;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t received = recvmsg(descriptor, &message, 0);
    if (received >= 0) {
      count = static_cast<uint32_t>(received);
      context->sourceLength = static_cast<int32_t>(message.msg_namelen);
      if (message.msg_flags & MSG_TRUNC) error = kMoreData;
      return true;
    }
    if (wouldBlock()) return false;
    if (errno == EINTR) continue;
    error = lastError();
    return true;
  }
}

// A stream send finishes when every byte has gone, or on an error with the count sent so far.
bool sendRemaining(int descriptor, wIoContextSend* context, uint64_t& sent, uint32_t& error, uint32_t& count) {
  for (;;) {
    iovec parts[2];
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = remainingParts(context->buffers, context->bufferCount, sent, parts);
    if (message.msg_iovlen == 0) break;
    const ssize_t written = sendmsg(descriptor, &message, MSG_NOSIGNAL);
    if (written >= 0) {
      sent += static_cast<uint64_t>(written);
      continue;
    }
    if (wouldBlock()) return false;
    if (errno == EINTR) continue;
    error = lastError();
    break;
  }
  count = static_cast<uint32_t>(sent);
  return true;
}

// sendfile has no MSG_NOSIGNAL, and a peer that has gone would raise SIGPIPE, whose default ends the
// process. The call runs with SIGPIPE blocked; a SIGPIPE it raised is taken back before the thread's
// mask is restored (one that was pending already is left alone).
ssize_t sendFileQuietly(int socket, int file, off_t* offset, size_t count) {
  sigset_t pipe, previous, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  sigpending(&pending);
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t written = sendfile(socket, file, offset, count);
  const int error = errno;
  if (written < 0 && error == EPIPE && !pendingBefore) {
    const timespec now{};
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

// A file send goes from the page cache to the socket (sendfile); a file shorter than the range asked
// for ends it early with ERROR_HANDLE_EOF.
bool sendFileRemaining(int descriptor, wIoContextSend* context, uint64_t& sent, uint32_t& error, uint32_t& count) {
  while (sent < context->expected) {
    off_t offset = static_cast<off_t>(context->fileOffset + sent);
    const ssize_t written = sendFileQuietly(descriptor, context->file, &offset, context->expected - sent);
    if (written > 0) {
      sent += static_cast<uint64_t>(written);
      continue;
    }
    if (written == 0) {
      error = kHandleEof;
      break;
    }
    if (wouldBlock()) return false;
    if (errno == EINTR) continue;
    error = lastError();
    break;
  }
  count = static_cast<uint32_t>(sent);
  return true;
}

bool sendDatagram(int descriptor, wIoContextSendTo* context, uint32_t& error, uint32_t& count) {
  for (;;) {
    iovec parts[2];
    msghdr message{};
    message.msg_name = &context->destination;
    message.msg_namelen = static_cast<socklen_t>(context->destinationLength);
    message.msg_iov = parts;
    message.msg_iovlen = remainingParts(context->buffers, context->bufferCount, 0, parts);
    const ssize_t written = sendmsg(descriptor, &message, MSG_NOSIGNAL);
    if (written >= 0) {
      count = static_cast<uint32_t>(written);
      return true;
    }
    if (wouldBlock()) return false;
    if (errno == EINTR) continue;
    error = lastError();
    return true;
  }
}

}  // namespace

wNativeSocket systemOpenSocket(wSocketKind kind, uint32_t& error) {
  const int type = kind == wSocketKind::stream ? SOCK_STREAM : SOCK_DGRAM;
  const int descriptor = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    error = lastError();
    return kInvalidSocket;
  }
  return adoptDescriptor(descriptor);
}

void systemCloseSocket(wNativeSocket socket) {
  if (socket != kInvalidSocket) closeDescriptor(socket);
}

uint32_t systemSetReuseAddress(wNativeSocket socket) {
  return withSocket(socket, [](int descriptor) { return enable(descriptor, SO_REUSEADDR); });
}

uint32_t systemSetBroadcast(wNativeSocket socket) {
  return withSocket(socket, [](int descriptor) { return enable(descriptor, SO_BROADCAST); });
}

// Linux passes ICMP reports of earlier datagrams to an unconnected socket only when it has asked for
// them (IP_RECVERR), so there is nothing to switch off.
uint32_t systemIgnoreUnreachableReports(wNativeSocket) { return 0; }

uint32_t systemBind(wNativeSocket socket, const wSockaddrIn& address) {
  return withDescriptor(socket, [&](int descriptor) {
    return bind(descriptor, systemAddress(address), sizeof address) == 0 ? 0 : lastError();
  });
}

// The name of the interface that holds an IPv4 address (network byte order); empty when none does.
static std::string interfaceOf(uint32_t address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string name;
  for (const ifaddrs* entry = list; entry != nullptr && name.empty(); entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address) name = entry->ifa_name;
  }
  freeifaddrs(list);
  return name;
}

// Linux never hands a broadcast to a socket bound to a unicast address, so the socket listens on every
// address of the interface instead, tied to that interface; other sockets of the port on other
// interfaces (or of another service instance) may bind alike.
uint32_t systemBindServicePort(wNativeSocket socket, const wSockaddrIn& address) {
  const std::string device = interfaceOf(address.address);
  if (device.empty()) return kAddressNotAvailable;
  return withDescriptor(socket, [&](int descriptor) {
    wSockaddrIn any = address;
    any.address = INADDR_ANY;
    const bool bound = enable(descriptor, SO_REUSEADDR) == 0 &&
                       setsockopt(descriptor, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                  static_cast<socklen_t>(device.size())) == 0 &&
                       bind(descriptor, systemAddress(any), sizeof any) == 0;
    return bound ? 0 : lastError();
  });
}

uint32_t systemListen(wNativeSocket socket) {
  return withSocket(socket, [](int descriptor) { return listen(descriptor, 0x7fffffff); });
}

uint32_t systemLocalAddress(wNativeSocket socket, wSockaddrIn& address) {
  return withDescriptor(socket, [&](int descriptor) {
    socklen_t length = sizeof address;
    return getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? 0 : lastError();
  });
}

void systemShutdownSending(wNativeSocket socket) {
  withSocket(socket, [](int descriptor) { return shutdown(descriptor, SHUT_WR); });
}

uint32_t systemStartAccept(wNativeSocket listening, wIoContextAccept* context) {
  context->accepted = kInvalidSocket;
  return startOperation(listening, wReadiness::readable, context,
                        [context](int descriptor, uint32_t& error, uint32_t&) {
                          return acceptOnce(descriptor, context, error);
                        });
}

uint32_t systemFinishAccept(wNativeSocket, wIoContextAccept* context, wSockaddrIn& local, wSockaddrIn& remote) {
  std::memcpy(static_cast<void*>(&local), context->buffer.data, sizeof local);
  std::memcpy(static_cast<void*>(&remote), context->buffer.data + sizeof local, sizeof remote);
  return associateWithPort(context->accepted, wSocket::completionHandler);
}

uint32_t systemStartReceive(wNativeSocket socket, wIoContextReceive* context) {
  return startOperation(socket, wReadiness::readable, context,
                        [context](int descriptor, uint32_t& error, uint32_t& count) {
                          return receiveOnce(descriptor, context, error, count);
                        });
}

uint32_t systemStartReceiveFrom(wNativeSocket socket, wIoContextReceiveFrom* context) {
  return startOperation(socket, wReadiness::readable, context,
                        [context](int descriptor, uint32_t& error, uint32_t& count) {
                          return receiveDatagram(descriptor, context, error, count);
                        });
}

uint32_t systemStartSend(wNativeSocket socket, wIoContextSend* context) {
  return startOperation(socket, wReadiness::writable, context,
                        [context, sent = uint64_t{0}](int descriptor, uint32_t& error, uint32_t& count) mutable {
                          if (context->file != kNoFile) return sendFileRemaining(descriptor, context, sent, error, count);
                          return sendRemaining(descriptor, context, sent, error, count);
                        });
}

uint32_t systemStartSendTo(wNativeSocket socket, wIoContextSendTo* context) {
  return startOperation(socket, wReadiness::writable, context,
                        [context](int descriptor, uint32_t& error, uint32_t& count) {
                          return sendDatagram(descriptor, context, error, count);
                        });
}
