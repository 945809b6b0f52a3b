#include "net/socket.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "net/net_system.h"
#include "net/networking.h"
#include "support/errors.h"

namespace {

constexpr int kAcceptSlots = 4;
constexpr uint64_t kAcceptSlotSize = 256;  // 128 bytes for each of the two addresses
constexpr uint64_t kDatagramSize = 2048;
constexpr uint64_t kReceiveSize = 4096;

// Codes after which a listening socket accepts again and a datagram socket receives again; any other
// code closes the socket.
bool isRearmCode(uint32_t error) {
  switch (error) {
    case 0:
    case 64:     // ERROR_NETNAME_DELETED
    case 234:    // ERROR_MORE_DATA: a datagram longer than the buffer, delivered cut
    case 1231:   // ERROR_NETWORK_UNREACHABLE
    case 1232:   // ERROR_HOST_UNREACHABLE
    case 1233:   // ERROR_PROTOCOL_UNREACHABLE
    case 1234:   // ERROR_PORT_UNREACHABLE
    case 10040:  // WSAEMSGSIZE
    case 10052:  // WSAENETRESET
    case 10054:  // WSAECONNRESET
      return true;
    default:
      return false;
  }
}

// Codes of an accept that found the process or the system out of descriptors or memory. The waiting
// connection stays queued, so accepting again at once would fail the same way at full speed; closed
// connections give the resources back a little later.
bool isExhaustedCode(uint32_t error) {
  switch (error) {
    case 4:      // ERROR_TOO_MANY_OPEN_FILES
    case 8:      // ERROR_NOT_ENOUGH_MEMORY
    case 14:     // ERROR_OUTOFMEMORY
    case 10024:  // WSAEMFILE
    case 10055:  // WSAENOBUFS
      return true;
    default:
      return false;
  }
}

constexpr auto kExhaustedPause = std::chrono::milliseconds(100);

void beginOperation(wIoContext* context) {
  ensureWorker();
  context->error = 0;
  context->transferred = 0;
}

// A starting call that failed at once completes through the port like any later failure, so failures
// are always handled on a worker.
void completeIfFailed(wIoContext* context, uint32_t result) {
  if (result == 0 || result == kErrorIoPending) return;
  context->error = result;
  postCompletion(wSocket::completionHandler, context);
}

void freeBuffers(const wSocketBuffer* buffers, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) delete[] buffers[i].data;
}

}  // namespace

wSocket::wSocket() { LiveSocketCount.fetch_add(1); }

wSocket::~wSocket() { LiveSocketCount.fetch_sub(1); }

void wSocket::onClosed() {}
void wSocket::onConnected(uint32_t, bool) {}
void wSocket::onReceived(uint32_t) {}
void wSocket::onReceivedFrom(wIoContextReceiveFrom*) {}

uint32_t wSocket::open(wSocketKind kind, std::initializer_list<std::function<uint32_t(wNativeSocket)>> steps) {
  uint32_t error = 0;
  const wNativeSocket socket = systemOpenSocket(kind, error);
  if (socket == kInvalidSocket) return error;
  for (const auto& step : steps) {
    error = step(socket);
    if (error != 0) {
      systemCloseSocket(socket);
      return error;
    }
  }
  handle_ = socket;
  return 0;
}

int32_t wSocket::startListening(uint16_t port, wSocketFactory factory) {
  const std::shared_ptr<wSocket> self = shared_from_this();
  localAddress_ = {kFamilyIPv4, networkOrder(port), 0};
  const uint32_t error = open(wSocketKind::stream, {
      [](wNativeSocket socket) { return associateWithPort(socket, completionHandler); },
      systemSetReuseAddress,
      [this](wNativeSocket socket) { return systemBind(socket, localAddress_); },
      systemListen,
  });
  if (error != 0) return static_cast<int32_t>(error);
  if (port == 0) systemLocalAddress(handle(), localAddress_);
  workArea_.resize(kAcceptSlots * kAcceptSlotSize);
  for (int slot = 0; slot < kAcceptSlots; ++slot) {
    auto* context = new wIoContextAccept;
    context->buffer = {workArea_.data() + slot * kAcceptSlotSize, kAcceptSlotSize};
    context->type = wIoType::accept;
    context->owner = self;
    context->factory = factory;
    startAccept(context);
  }
  return 0;
}

int32_t wSocket::bindDatagram(uint32_t address, uint16_t port) {
  const std::shared_ptr<wSocket> self = shared_from_this();
  localAddress_ = {kFamilyIPv4, networkOrder(port), address};
  const uint32_t error = open(wSocketKind::datagram, {
      [](wNativeSocket socket) { return associateWithPort(socket, completionHandler); },
      [this, port](wNativeSocket socket) {
        return port == 0 ? systemBind(socket, localAddress_) : systemBindServicePort(socket, localAddress_);
      },
      systemSetBroadcast,
      systemIgnoreUnreachableReports,
  });
  if (error != 0) {
    localAddress_ = {};
    return static_cast<int32_t>(error);
  }
  if (port == 0) systemLocalAddress(handle(), localAddress_);
  workArea_.resize(kDatagramSize);
  auto* context = new wIoContextReceiveFrom;
  context->buffer = {workArea_.data(), workArea_.size()};
  context->type = wIoType::receiveFrom;
  context->owner = self;
  context->takePlace = takePlace;
  startReceiveFrom(context);
  return 0;
}

void wSocket::send(wSocketBuffer buffer, bool ownsBuffer, std::function<void(wIoContextSend*)> callback) {
  auto* context = new wIoContextSend;
  context->bufferCount = 1;
  context->buffers[0] = buffer;
  context->expected = buffer.length;
  context->ownsBuffers = ownsBuffer;
  startSend(context, std::move(callback));
}

void wSocket::sendFile(wNativeFile file, uint64_t offset, uint32_t length,
                       std::function<void(wIoContextSend*)> callback) {
  auto* context = new wIoContextSend;
  context->file = file;
  context->fileOffset = offset;
  context->expected = length;
  startSend(context, std::move(callback));
}

void wSocket::startSend(wIoContextSend* context, std::function<void(wIoContextSend*)> callback) {
  context->type = wIoType::send;
  context->owner = shared_from_this();
  context->callback = std::move(callback);
  context->takePlace = takePlace;
  beginOperation(context);
  completeIfFailed(context, systemStartSend(handle(), context));
}

void wSocket::sendTo(wSocketBuffer buffer, bool ownsBuffer, const wSockaddrIn& destination,
                     std::function<void(wIoContextSendTo*)> callback) {
  std::shared_ptr<wSocket> self = shared_from_this();
  auto* context = new wIoContextSendTo;
  context->type = wIoType::sendTo;
  context->owner = std::move(self);
  context->destination = destination;
  context->bufferCount = 1;
  context->buffers[0] = buffer;
  context->ownsBuffers = ownsBuffer;
  context->callback = std::move(callback);
  beginOperation(context);
  completeIfFailed(context, systemStartSendTo(handle(), context));
}

void wSocket::close() {
  std::shared_ptr<wSocket> self = shared_from_this();
  auto* context = new wIoContext;
  context->type = wIoType::close;
  context->owner = std::move(self);
  context->takePlace = takePlace;
  postCompletion(completionHandler, context);
}

void wSocket::startAccept(wIoContextAccept* context) {
  beginOperation(context);
  completeIfFailed(context, systemStartAccept(handle(), context));
}

void wSocket::startReceive(wIoContextReceive* context) {
  beginOperation(context);
  context->flags = 0;
  const uint64_t room = receiveBuffer_.capacity - receiveBuffer_.size;
  context->socketBuffer = {static_cast<uint32_t>(std::min<uint64_t>(room, UINT32_MAX)),
                           receiveBuffer_.data + receiveBuffer_.size};
  completeIfFailed(context, systemStartReceive(handle(), context));
}

void wSocket::startReceiveFrom(wIoContextReceiveFrom* context) {
  beginOperation(context);
  context->flags = 0;
  context->source = {};
  context->sourceLength = sizeof(wSockaddrIn);
  context->socketBuffer = {static_cast<uint32_t>(context->buffer.length), context->buffer.data};
  completeIfFailed(context, systemStartReceiveFrom(handle(), context));
}

void wSocket::completionHandler(wIoContext* context) {
  const std::shared_ptr<wSocket> owner = context->owner;
  owner->handleCompletion(context);
}

void wSocket::handleCompletion(wIoContext* context) {
  switch (context->type) {
    case wIoType::accept:
      return handleAccept(static_cast<wIoContextAccept*>(context));
    case wIoType::sendTo:
      return handleSendTo(static_cast<wIoContextSendTo*>(context));
    case wIoType::close:
    case wIoType::connected:
    case wIoType::receive:
    case wIoType::receiveFrom:
    case wIoType::send:
      return handleInOrder(context);
  }
  std::terminate();  // a context of no known kind: a programming error
}

void wSocket::handleAccept(wIoContextAccept* context) {
  {
    std::shared_lock accepting(acceptLock_);
    // A listener closed before this accept's turn makes no connection: nothing follows its onClosed.
    if (handle() == kInvalidSocket) {
      systemCloseSocket(std::exchange(context->accepted, kInvalidSocket));
      delete context;
      return;
    }
    if (context->error == 0) {
      acceptConnection(context);
    } else {
      systemCloseSocket(std::exchange(context->accepted, kInvalidSocket));
    }
  }
  if (isExhaustedCode(context->error)) {
    std::this_thread::sleep_for(kExhaustedPause);
    return startAccept(context);
  }
  if (isRearmCode(context->error)) return startAccept(context);
  close();
  delete context;
}

void wSocket::acceptConnection(wIoContextAccept* context) {
  const std::shared_ptr<wSocket> connection = context->factory();
  connection->workArea_.resize(kReceiveSize);
  connection->receiveBuffer_.grow(connection->workArea_.size());
  auto* connected = new wIoContextConnected;
  connected->error = systemFinishAccept(handle(), context, connection->localAddress_, connection->remoteAddress_);
  connection->handle_ = std::exchange(context->accepted, kInvalidSocket);
  connected->type = wIoType::connected;
  connected->accepted = true;
  connected->addressesKnown = true;
  connected->owner = connection;
  connected->takePlace = takePlace;
  postCompletion(completionHandler, connected);
}

void wSocket::handleReceiveFrom(wIoContextReceiveFrom* context) {
  if (handle() == kInvalidSocket) {  // the receive that the close ended: nothing reaches a closed socket
    delete context;
    return;
  }
  onReceivedFrom(context);
  if (isRearmCode(context->error)) return startReceiveFrom(context);
  close();
  delete context;
}

void wSocket::handleSendTo(wIoContextSendTo* context) {
  if (context->callback) context->callback(context);
  if (context->ownsBuffers) freeBuffers(context->buffers, context->bufferCount);
  delete context;
}

// A socket's completions other than accepts and datagram sends are handled one at a time, in the order
// the workers dequeued them: each takes its place in pending as it is dequeued (the engine runs this
// before the next dequeue), and the worker that finds the list empty handles it and every completion
// that joins it meanwhile. A worker held up after its dequeue therefore delays what follows it, rather
// than letting it pass (a close passing a receive would release the buffer that the receive fills).
bool wSocket::takePlace(wIoContext* context) {
  wSocket& socket = *context->owner;
  std::lock_guard<std::mutex> lock(socket.lock_);
  socket.pending_.push_back(context);
  return socket.pending_.size() == 1;
}

void wSocket::handleInOrder(wIoContext* context) {
  const std::shared_ptr<wSocket> self = weak_from_this().lock();
  for (wIoContext* current = context; current != nullptr;) {
    handleOrderedCompletion(current);
    std::lock_guard<std::mutex> lock(lock_);
    pending_.pop_front();
    current = pending_.empty() ? nullptr : pending_.front();
  }
}

void wSocket::handleOrderedCompletion(wIoContext* context) {
  switch (context->type) {
    case wIoType::close:
      return handleClose(context);
    case wIoType::connected:
      return handleConnected(static_cast<wIoContextConnected*>(context));
    case wIoType::receive:
      return handleReceive(static_cast<wIoContextReceive*>(context));
    case wIoType::receiveFrom:
      return handleReceiveFrom(static_cast<wIoContextReceiveFrom*>(context));
    case wIoType::send:
      return handleSend(static_cast<wIoContextSend*>(context));
    default:
      std::terminate();
  }
}

void wSocket::handleClose(wIoContext* context) {
  std::unique_lock accepting(acceptLock_);
  if (handle() != kInvalidSocket) {
    systemCloseSocket(handle_.exchange(kInvalidSocket));
    onClosed();
    // Outstanding accepts and receives still point into the work area until they complete, so it is
    // emptied without giving its memory back.
    workArea_.clear();
    receiveBuffer_.release();
  }
  delete context;
}

void wSocket::handleConnected(wIoContextConnected* context) {
  // A connection closed before its turn came is never reported connected.
  if (handle() != kInvalidSocket) {
    onConnected(context->error, context->accepted);
    if (context->error != 0) {
      close();
    } else {
      auto* receive = new wIoContextReceive;
      receive->type = wIoType::receive;
      receive->owner = shared_from_this();
      receive->takePlace = takePlace;
      startReceive(receive);
    }
  }
  delete context;
}

void wSocket::handleReceive(wIoContextReceive* context) {
  // After the close only the receive that it ended (or one that completed meanwhile) is left; nothing
  // reaches a closed socket.
  if (handle() == kInvalidSocket) {
    delete context;
    return;
  }
  const uint32_t received = context->transferred.load();
  const bool gotData = context->error == 0 && received != 0;
  if (gotData) {
    const uint64_t needed = receiveBuffer_.size + received;
    if (needed > receiveBuffer_.capacity) receiveBuffer_.grow(needed - receiveBuffer_.capacity);
    receiveBuffer_.size = needed;
  }
  receiveBuffer_.cursor = 0;
  onReceived(context->error);
  if (gotData) {
    if (receiveBuffer_.size == receiveBuffer_.capacity) receiveBuffer_.grow(kReceiveSize);
    return startReceive(context);
  }
  // The peer finished sending (0 bytes), or the receive failed.
  if (context->error == 0) systemShutdownSending(handle());
  close();
  delete context;
}

void wSocket::handleSend(wIoContextSend* context) {
  if (context->callback) context->callback(context);
  if (context->error != 0 || context->transferred.load() != context->expected) close();
  if (context->ownsBuffers) freeBuffers(context->buffers, context->bufferCount);
  delete context;
}
