#pragma once
// wSocket: the program's asynchronous IPv4 socket, driven by the completion engine. One class serves
// three roles: a listening stream socket that keeps four accepts outstanding and hands each connection
// to a new wSocket made by a factory; an accepted connection that receives continuously into a growing
// buffer and sends on request; and a datagram socket that keeps one receive outstanding and sends
// datagrams. Derived classes react through the on... hooks. Always owned through std::shared_ptr: every
// outstanding operation holds a strong reference, so the object lives until its owner has let go and
// its last operation has completed.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "net/address.h"
#include "net/byte_buffer.h"
#include "support/completion_port.h"
#include "support/native.h"

// One buffer as the system takes it (WSABUF: length, then pointer).
struct wSocketBuffer {
  uint32_t length = 0;
  uint8_t* data = nullptr;
};

// The added fields of each kind of socket operation (the header and the kinds are the engine's).
struct wIoContextAccept : wIoContext {
  wNativeSocket accepted = kInvalidSocket;
  std::function<std::shared_ptr<wSocket>()> factory;
};

struct wIoContextConnected : wIoContext {
  bool accepted = false;
  bool addressesKnown = false;
};

struct wIoContextReceive : wIoContext {
  uint32_t flags = 0;
  wSocketBuffer socketBuffer;
};

struct wIoContextReceiveFrom : wIoContext {
  uint32_t flags = 0;
  wSockaddrIn source;
  int32_t sourceLength = sizeof(wSockaddrIn);
  wSocketBuffer socketBuffer;  // the header's buffer: the datagram area
};

// A stream send, of the buffers or, when file is set, of `expected` bytes of the file from fileOffset.
// Owned buffers are freed with delete[] after the completion.
struct wIoContextSend : wIoContext {
  bool ownsBuffers = false;
  uint32_t bufferCount = 0;
  wSocketBuffer buffers[2];
  wNativeFile file = kNoFile;
  uint64_t fileOffset = 0;
  std::function<void(wIoContextSend*)> callback;
};

// A datagram send. Owned buffers are freed with delete[] after the completion.
struct wIoContextSendTo : wIoContext {
  bool ownsBuffers = false;
  wSockaddrIn destination;
  int32_t destinationLength = sizeof(wSockaddrIn);
  uint32_t bufferCount = 0;
  wSocketBuffer buffers[2];
  std::function<void(wIoContextSendTo*)> callback;
};

enum class wSocketKind { stream, datagram };

using wSocketFactory = std::function<std::shared_ptr<wSocket>()>;

class wSocket : public std::enable_shared_from_this<wSocket> {
public:
  wSocket();
  virtual ~wSocket();
  wSocket(const wSocket&) = delete;
  wSocket& operator=(const wSocket&) = delete;

  // Once, right after a close request has closed an open handle. The last hook: the receives that end
  // with the close, or complete meanwhile, are dropped, and a connection closed before it was reported
  // connected is never reported. Send callbacks still run, with their own context.
  virtual void onClosed();
  // An accepted connection is ready (error 0, accepted true).
  virtual void onConnected(uint32_t error, bool accepted);
  // After every stream receive; on success the new bytes are in receiveBuffer(), whose cursor is 0.
  virtual void onReceived(uint32_t error);
  // After every datagram receive: error, buffer, transferred count and source are in the context.
  virtual void onReceivedFrom(wIoContextReceiveFrom* context);

  // A listening stream socket on every IPv4 interface; each connection becomes a socket of factory.
  // Port 0 lets the system choose (localAddress() then tells which). Returns 0 or the error of the
  // failing step (the socket is then left closed).
  int32_t startListening(uint16_t port, wSocketFactory factory);
  // A datagram socket. address is in network byte order (0 for any), port in host order (0 lets the
  // system choose; localAddress() then tells which). On a fixed port the socket also receives the
  // broadcasts that reach address's interface. Returns 0 or the error (left closed).
  int32_t bindDatagram(uint32_t address, uint16_t port);
  // Queues one stream send. With ownsBuffer the memory (new uint8_t[]) passes to the socket.
  void send(wSocketBuffer buffer, bool ownsBuffer, std::function<void(wIoContextSend*)> callback);
  // Queues one stream send of length bytes of file from offset, taken from the file by the system
  // where it can (no copy through the process). The file must stay open until the callback has run; a
  // file that ends early completes the send short, with ERROR_HANDLE_EOF.
  void sendFile(wNativeFile file, uint64_t offset, uint32_t length, std::function<void(wIoContextSend*)> callback);
  // Queues one datagram to destination. With ownsBuffer the memory (new uint8_t[]) passes to the socket.
  void sendTo(wSocketBuffer buffer, bool ownsBuffer, const wSockaddrIn& destination,
              std::function<void(wIoContextSendTo*)> callback);
  // Posts a close request; the socket closes on a worker, after every completion of it dequeued earlier.
  void close();

  wNativeSocket handle() const { return handle_.load(); }
  const wSockaddrIn& localAddress() const { return localAddress_; }
  const wSockaddrIn& remoteAddress() const { return remoteAddress_; }
  wByteBuffer& receiveBuffer() { return receiveBuffer_; }

  // The engine's key for every socket operation.
  static void completionHandler(wIoContext* context);

private:
  // Opens the handle and runs the set-up steps in order; the first failing step closes it again.
  uint32_t open(wSocketKind kind, std::initializer_list<std::function<uint32_t(wNativeSocket)>> steps);
  void startAccept(wIoContextAccept* context);
  void startReceive(wIoContextReceive* context);
  void startSend(wIoContextSend* context, std::function<void(wIoContextSend*)> callback);
  void startReceiveFrom(wIoContextReceiveFrom* context);
  void handleCompletion(wIoContext* context);
  void handleAccept(wIoContextAccept* context);
  void acceptConnection(wIoContextAccept* context);
  void handleReceiveFrom(wIoContextReceiveFrom* context);
  void handleSendTo(wIoContextSendTo* context);
  static bool takePlace(wIoContext* context);
  void handleInOrder(wIoContext* context);
  void handleOrderedCompletion(wIoContext* context);
  void handleClose(wIoContext* context);
  void handleConnected(wIoContextConnected* context);
  void handleReceive(wIoContextReceive* context);
  void handleSend(wIoContextSend* context);

  std::deque<wIoContext*> pending_;  // completions waiting to be handled in the order they were dequeued
  std::mutex lock_;                  // guards pending_
  // Accepts run side by side, outside the order of pending_: each holds this shared while it makes a
  // connection, and the close holds it alone around onClosed.
  std::shared_mutex acceptLock_;
  wSockaddrIn localAddress_;
  std::vector<uint8_t> workArea_;    // accept address slots, the datagram area, or the first receive size
  wByteBuffer receiveBuffer_;
  wSockaddrIn remoteAddress_;
  std::atomic<wNativeSocket> handle_{kInvalidSocket};
};
