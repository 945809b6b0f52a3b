#pragma once
// The system calls behind the networking classes, one implementation per platform (x_win32.cpp beside
// x_posix.cpp). Starting calls return 0 or 997 (pending) when the operation will complete through the
// port, and any other code when it failed at once.
#include <cstdint>
#include <functional>
#include <string>

#include "net/dns.h"
#include "net/socket.h"
#include "support/completion_port.h"

constexpr uint16_t kFamilyIPv4System = 2;  // AF_INET on every platform

// Addresses.

// The system's text for an IPv4 (4 bytes) or IPv6 (16 bytes) address; family in Windows numbering.
std::u16string systemAddressText(uint16_t family, const uint8_t* address);

// Name resolution.

struct wResolveContext : wIoContext {
  int32_t family = kFamilyIPv4System;  // the family kept; 0 keeps every family
  void* results = nullptr;             // the resolver's result list
  std::function<void(wDns&)> callback;
  std::u16string host;
};

// The completion handling of a resolution: the port's key, also run directly when the system reports
// the completion on a thread of its own.
void completeResolution(wIoContext* context);

// Starts resolving context->host; 997 when completeResolution will run later, else the resolver's code.
int32_t systemResolve(wResolveContext* context);
// Calls visit for every entry of a result list, in order, with its family in Windows numbering.
void systemForEachResult(void* results,
                         const std::function<void(uint16_t family, const void* address, uint64_t length)>& visit);
void systemFreeResults(void* results);

// Sockets. Setting-up calls return 0 or the error.

// An overlapped (Windows) or non-blocking (POSIX) IPv4 socket not inherited by child processes.
wNativeSocket systemOpenSocket(wSocketKind kind, uint32_t& error);
// Closes an open socket; its outstanding operations complete with an error. Nothing for kInvalidSocket.
void systemCloseSocket(wNativeSocket socket);
uint32_t systemSetReuseAddress(wNativeSocket socket);
uint32_t systemSetBroadcast(wNativeSocket socket);
// Unreachable-port and network-reset reports caused by earlier sends must not fail later receives.
uint32_t systemIgnoreUnreachableReports(wNativeSocket socket);
uint32_t systemBind(wNativeSocket socket, const wSockaddrIn& address);
// Binds a datagram socket on a fixed port so that it receives the broadcasts that reach the interface
// of address as well as datagrams sent to address itself.
uint32_t systemBindServicePort(wNativeSocket socket, const wSockaddrIn& address);
uint32_t systemListen(wNativeSocket socket);
uint32_t systemLocalAddress(wNativeSocket socket, wSockaddrIn& address);
void systemShutdownSending(wNativeSocket socket);

// Starts accepting one connection into context->accepted, the addresses going to context->buffer.
uint32_t systemStartAccept(wNativeSocket listening, wIoContextAccept* context);
// Readies a completed accept's connection and reads its two addresses; 0 or the error that must close it.
uint32_t systemFinishAccept(wNativeSocket listening, wIoContextAccept* context, wSockaddrIn& local,
                            wSockaddrIn& remote);
uint32_t systemStartReceive(wNativeSocket socket, wIoContextReceive* context);
uint32_t systemStartReceiveFrom(wNativeSocket socket, wIoContextReceiveFrom* context);
uint32_t systemStartSend(wNativeSocket socket, wIoContextSend* context);
uint32_t systemStartSendTo(wNativeSocket socket, wIoContextSendTo* context);
