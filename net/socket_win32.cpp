#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "net/net_system.h"

static_assert(sizeof(wSocketBuffer) == sizeof(WSABUF));
static_assert(offsetof(wSocketBuffer, length) == offsetof(WSABUF, len));
static_assert(offsetof(wSocketBuffer, data) == offsetof(WSABUF, buf));
static_assert(sizeof(wSockaddrIn) == sizeof(sockaddr_in));
static_assert(INVALID_SOCKET == kInvalidSocket);

namespace {

constexpr DWORD kUdpConnectionReset = 0x9800000C;  // SIO_UDP_CONNRESET
constexpr DWORD kUdpNetworkReset = 0x9800000F;     // SIO_UDP_NETRESET
constexpr DWORD kAddressLength = 128;              // reserved in the accept slot for each address
constexpr uint32_t kAddressFamilyNotSupported = 10047;  // WSAEAFNOSUPPORT
constexpr uint32_t kOperationNotSupported = 10045;      // WSAEOPNOTSUPP

OVERLAPPED* overlappedOf(wIoContext* context) {
  return reinterpret_cast<OVERLAPPED*>(static_cast<wOverlapped*>(context));
}

WSABUF* systemBuffers(wSocketBuffer* buffers) { return reinterpret_cast<WSABUF*>(buffers); }

sockaddr* systemAddress(wSockaddrIn& address) { return reinterpret_cast<sockaddr*>(&address); }

// 0, or the call's Winsock code. A started overlapped call that returns 0 has completed at once and is
// queued to the port all the same; 997 (WSA_IO_PENDING) means it completes later.
uint32_t result(int status) { return status == 0 ? 0 : static_cast<uint32_t>(WSAGetLastError()); }

// Reads the context's file range into a buffer of its own, which the send then carries: on Windows a
// file goes out through the process (TransmitFile serves only two at a time on client editions).
uint32_t readFileRange(wIoContextSend* context) {
  auto* bytes = new uint8_t[context->expected];
  context->buffers[0] = {context->expected, bytes};
  context->bufferCount = 1;
  context->ownsBuffers = true;
  uint32_t done = 0;
  while (done < context->expected) {
    OVERLAPPED at{};
    const uint64_t offset = context->fileOffset + done;
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    if (!ReadFile(context->file, bytes + done, context->expected - done, &read, &at)) return GetLastError();
    if (read == 0) return ERROR_HANDLE_EOF;
    done += read;
  }
  return 0;
}

// An extension function of the Winsock provider, looked up once per process. A failed lookup leaves
// the cache empty so that the next call tries again; concurrent first lookups store the same value.
template <typename Function>
Function extension(SOCKET socket, GUID guid, std::atomic<Function>& cache, uint32_t& error) {
  Function function = cache.load();
  if (function != nullptr) return function;
  DWORD returned = 0;
  if (WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &function, sizeof function, &returned,
               nullptr, nullptr) != 0) {
    error = static_cast<uint32_t>(WSAGetLastError());
    return nullptr;
  }
  cache.store(function);
  return function;
}

std::atomic<LPFN_ACCEPTEX> AcceptExEntry{nullptr};
std::atomic<LPFN_GETACCEPTEXSOCKADDRS> GetAcceptExSockaddrsEntry{nullptr};

uint32_t enable(SOCKET socket, int option) {
  const int on = 1;
  return result(setsockopt(socket, SOL_SOCKET, option, reinterpret_cast<const char*>(&on), sizeof on));
}

// A provider that does not know the control (wine knows only the first) reports nothing it would
// switch off, and the receive re-arms on such reports anyway, so that is no reason to give up the socket.
uint32_t switchOff(SOCKET socket, DWORD control) {
  BOOL off = FALSE;
  DWORD returned = 0;
  const uint32_t error = result(WSAIoctl(socket, control, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr));
  return error == kOperationNotSupported ? 0 : error;
}

}  // namespace

wNativeSocket systemOpenSocket(wSocketKind kind, uint32_t& error) {
  const bool stream = kind == wSocketKind::stream;
  const SOCKET socket = WSASocketW(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, stream ? IPPROTO_TCP : IPPROTO_UDP,
                                   nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) error = static_cast<uint32_t>(WSAGetLastError());
  return socket;
}

void systemCloseSocket(wNativeSocket socket) {
  if (socket != kInvalidSocket) closesocket(socket);
}

uint32_t systemSetReuseAddress(wNativeSocket socket) { return enable(socket, SO_REUSEADDR); }

uint32_t systemSetBroadcast(wNativeSocket socket) { return enable(socket, SO_BROADCAST); }

uint32_t systemIgnoreUnreachableReports(wNativeSocket socket) {
  const uint32_t error = switchOff(socket, kUdpConnectionReset);
  return error != 0 ? error : switchOff(socket, kUdpNetworkReset);
}

uint32_t systemBind(wNativeSocket socket, const wSockaddrIn& address) {
  return result(bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

// Windows hands a broadcast to every socket bound to an address of the interface it arrived on.
uint32_t systemBindServicePort(wNativeSocket socket, const wSockaddrIn& address) { return systemBind(socket, address); }

uint32_t systemListen(wNativeSocket socket) { return result(listen(socket, SOMAXCONN)); }

uint32_t systemLocalAddress(wNativeSocket socket, wSockaddrIn& address) {
  int length = sizeof address;
  return result(getsockname(socket, systemAddress(address), &length));
}

void systemShutdownSending(wNativeSocket socket) { shutdown(socket, SD_SEND); }

uint32_t systemStartAccept(wNativeSocket listening, wIoContextAccept* context) {
  uint32_t error = 0;
  context->accepted = systemOpenSocket(wSocketKind::stream, error);
  if (context->accepted == kInvalidSocket) return error;
  error = associateWithPort(context->accepted, wSocket::completionHandler);
  if (error != 0) return error;
  const LPFN_ACCEPTEX acceptEx = extension<LPFN_ACCEPTEX>(listening, WSAID_ACCEPTEX, AcceptExEntry, error);
  if (acceptEx == nullptr) return error;
  DWORD received = 0;
  if (acceptEx(listening, context->accepted, context->buffer.data, 0, kAddressLength, kAddressLength, &received,
               overlappedOf(context))) {
    return 0;
  }
  return static_cast<uint32_t>(WSAGetLastError());
}

uint32_t systemFinishAccept(wNativeSocket listening, wIoContextAccept* context, wSockaddrIn& local,
                            wSockaddrIn& remote) {
  const SOCKET listener = listening;
  setsockopt(context->accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&listener),
             sizeof listener);
  uint32_t error = 0;
  const LPFN_GETACCEPTEXSOCKADDRS getAddresses = extension<LPFN_GETACCEPTEXSOCKADDRS>(
      listening, WSAID_GETACCEPTEXSOCKADDRS, GetAcceptExSockaddrsEntry, error);
  if (getAddresses == nullptr) return error;
  sockaddr* localAddress = nullptr;
  sockaddr* remoteAddress = nullptr;
  int localLength = 0;
  int remoteLength = 0;
  getAddresses(context->buffer.data, context->transferred.load(), kAddressLength, kAddressLength, &localAddress,
               &localLength, &remoteAddress, &remoteLength);
  // Only IPv4 is ever accepted; anything else closes the connection.
  if (localLength != sizeof local || remoteLength != sizeof remote) return kAddressFamilyNotSupported;
  std::memcpy(static_cast<void*>(&local), localAddress, sizeof local);
  std::memcpy(static_cast<void*>(&remote), remoteAddress, sizeof remote);
  return 0;
}

uint32_t systemStartReceive(wNativeSocket socket, wIoContextReceive* context) {
  return result(WSARecv(socket, systemBuffers(&context->socketBuffer), 1, nullptr,
                         reinterpret_cast<DWORD*>(&context->flags), overlappedOf(context), nullptr));
}

uint32_t systemStartReceiveFrom(wNativeSocket socket, wIoContextReceiveFrom* context) {
  return result(WSARecvFrom(socket, systemBuffers(&context->socketBuffer), 1, nullptr,
                             reinterpret_cast<DWORD*>(&context->flags), systemAddress(context->source),
                             reinterpret_cast<INT*>(&context->sourceLength), overlappedOf(context), nullptr));
}

uint32_t systemStartSend(wNativeSocket socket, wIoContextSend* context) {
  if (context->file != kNoFile) {
    const uint32_t error = readFileRange(context);
    if (error != 0) return error;
  }
  return result(WSASend(socket, systemBuffers(context->buffers), context->bufferCount, nullptr, 0,
                         overlappedOf(context), nullptr));
}

uint32_t systemStartSendTo(wNativeSocket socket, wIoContextSendTo* context) {
  return result(WSASendTo(socket, systemBuffers(context->buffers), context->bufferCount, nullptr, 0,
                           systemAddress(context->destination), context->destinationLength, overlappedOf(context),
                           nullptr));
}
