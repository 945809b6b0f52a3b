#include "http/http_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/status.h"
#include "net/net_system.h"
#include "support/clock.h"
#include "support/format.h"
#include "support/text.h"
#include "support/thread.h"

namespace {

constexpr uint32_t kDefaultMaxRequestSize = 4096;
constexpr uint32_t kDefaultIdleMilliseconds = 30000;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::u16string_view kWebSocketGuid = u"258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The offset of the end of the request head from the buffer's cursor (terminator included), or 0.
uint64_t headLength(const wByteBuffer& buffer) {
  const std::string_view bytes(reinterpret_cast<const char*>(buffer.data + buffer.cursor),
                               static_cast<size_t>(buffer.size - buffer.cursor));
  const size_t found = bytes.find(kHeadEnd);
  return found == bytes.npos ? 0 : found + kHeadEnd.size();
}

void parseQuery(std::u16string_view text, std::map<std::u16string, std::u16string>& query) {
  for (const std::u16string_view piece : split(text, u"&", false, true)) {
    const std::vector<std::u16string_view> parts = split(piece, u"=", false, false);
    if (parts.size() != 2) continue;
    std::u16string name = percentDecode(parts[0]);
    if (!name.empty()) query[std::move(name)] = percentDecode(parts[1]);
  }
}

// The server reads no request bodies: a body's bytes would be taken for the next request, so a
// request that announces one is answered and the connection then reads nothing more.
bool announcesBody(const wHttpServerHttpContext& context) {
  const std::u16string length = context.getRequestHeader(u"Content-Length");
  return !context.getRequestHeader(u"Transfer-Encoding").empty() || (!length.empty() && length != u"0");
}

std::u16string webSocketAccept(std::u16string_view key) {
  const std::string bytes = toUtf8(std::u16string(key) + std::u16string(kWebSocketGuid));
  Sha1Context sha1;
  sha1Init(sha1);
  sha1Update(sha1, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return base64Digest(sha1Final(sha1));
}

uint64_t readBigEndian(const uint8_t* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

// An accept can complete while the server stops, on another worker. The factory takes this lock to
// reach the server, and stop closes the door under it: a connection made afterwards has no server and
// closes at once, so nothing touches a server that may be gone.
struct wHttpServerDoor {
  std::mutex lock;
  wHttpServer* server = nullptr;
};

// ---- the request context

std::u16string wHttpServerHttpContext::getRequestHeader(std::u16string_view name) const {
  const auto found = requestHeaders.find(name);
  return found == requestHeaders.end() ? std::u16string() : found->second;
}

void wHttpServerHttpContext::setJsonBody(std::u16string_view text) {
  const std::string bytes = toUtf8(text);
  responseBody.size = 0;
  responseBody.cursor = 0;
  responseBody.append(bytes.data(), bytes.size());
  responseHeaders[u"Content-Type"] = u"application/json";
}

void wHttpServerHttpContext::sendResponseContent() {
  if (method == u"HEAD") return connection->endResponse();
  if (fileChunk != 0) return connection->sendFileChunk();
  if (responseBody.size != 0) return connection->sendBody();
  connection->endResponse();
}

// ---- the connection

wHttpServerConnection::wHttpServerConnection(wHttpServer* owner) : server_(owner) {}

wHttpServerConnection::~wHttpServerConnection() {
  request_.release();
  delete context_;
}

void wHttpServerConnection::onConnected(uint32_t error, bool) {
  if (server_ == nullptr) return close();
  if (error == 0) {
    lastActivity_ = counterMilliseconds();
    headDeadline_ = lastActivity_ + server_->limits.headMilliseconds;
    server_->join(this);
  }
  server_->arriving_.fetch_sub(1);
}

void wHttpServerConnection::onClosed() {
  if (joined_) server_->leave(this);
}

void wHttpServerConnection::onReceived(uint32_t error) {
  wByteBuffer& received = receiveBuffer();
  // The socket layer can still hand over a receive that completed after the close: nothing to serve.
  if (error != 0 || !isOpen() || server_ == nullptr) return;
  lastActivity_ = counterMilliseconds();
  if (closeAfterResponse_) {
    received.size = received.cursor = 0;
    return;
  }
  if (received.size + (request_.size - request_.cursor) > server_->maxRequestSize_) return close();
  request_.cursor = request_.size;
  request_.append(received.data, received.size);
  request_.cursor = 0;
  received.size = received.cursor = 0;
  processRequests();
}

void wHttpServerConnection::processRequests() {
  for (;;) {
    if (mode_ == wHttpMode::http ? !parseRequest() : !processFrame()) break;
  }
  request_.compact();
}

bool wHttpServerConnection::parseRequest() {
  if (context_ != nullptr || closeAfterResponse_) return false;
  const uint64_t length = headLength(request_);
  if (length == 0) return false;
  const std::string_view bytes(reinterpret_cast<const char*>(request_.data + request_.cursor), length);
  request_.cursor += length;
  headDeadline_ = 0;
  const std::u16string head = fromUtf8(bytes);
  if (head.empty()) return false;
  context_ = new wHttpServerHttpContext(this);
  const std::vector<std::u16string_view> lines = split(head, u"\r\n", true, true);
  if (!parseHead(lines)) {
    close();
    return false;
  }
  if (context_->method != u"GET" && context_->method != u"HEAD") {
    closeAfterResponse_ = announcesBody(*context_);
    answerHeadOnly(405);
    return false;
  }
  const std::u16string connection = context_->getRequestHeader(u"Connection");
  if (connection.size() >= 7 && connection.find(u"Upgrade") != connection.npos &&
      equalsIgnoreCase(context_->getRequestHeader(u"Upgrade"), u"WebSocket")) {
    upgradeRequested_ = true;
  }
  if (upgradeRequested_) return switchToWebSocket();
  closeAfterResponse_ = announcesBody(*context_);
  runResponse();
  return false;
}

// Fills the context from the head's lines; false when the request line does not have three parts.
bool wHttpServerConnection::parseHead(const std::vector<std::u16string_view>& lines) {
  const std::vector<std::u16string_view> requestLine =
      lines.empty() ? std::vector<std::u16string_view>{} : split(lines.front(), u" ", true, true);
  if (requestLine.size() != 3) return false;
  context_->method = requestLine[0];
  context_->target = requestLine[1];
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(u':');
    if (colon == lines[i].npos) continue;
    context_->requestHeaders.insert_or_assign(std::u16string(trim(lines[i].substr(0, colon))),
                                              std::u16string(trim(lines[i].substr(colon + 1))));
  }
  const std::u16string_view target = context_->target;
  const size_t question = target.find(u'?');
  context_->path = target.substr(0, question);
  if (question != target.npos) parseQuery(target.substr(question + 1), context_->query);
  return true;
}

// The first body chunk goes out in one send with the head: sent apart, a small body would wait for
// the acknowledgement of the head (Nagle's algorithm against the peer's delayed acknowledgement).
void wHttpServerConnection::runResponse() {
  context_->waitingForBody = false;
  server_->onHttpRequest(context_);
  const bool waiting = context_->waitingForBody && context_->method != u"HEAD";
  if (context_->responseStarted) return waiting ? server_->waitForBody(this) : context_->sendResponseContent();
  context_->responseStarted = true;
  if (!context_->responseHeaders.contains(u"Content-Length")) {
    context_->responseHeaders[u"Content-Length"] = formatText(u"{}", context_->responseBody.size);
  }
  const bool isHead = context_->method == u"HEAD";
  const bool fromFile = !isHead && context_->fileChunk != 0;
  const bool withBytes = !isHead && !fromFile && context_->responseBody.size != 0;
  sendHead(withBytes ? context_->responseBody.size : 0);
  if (fromFile) return sendFileChunk();
  if (withBytes) return;
  if (waiting) return server_->waitForBody(this);
  endResponse();
}

// A send of nothing: its completion runs in the connection's serial handling, where the handler may be
// asked again without racing a receive or a close of the same connection.
void wHttpServerConnection::resumeResponse() {
  send({0, nullptr}, false, [this](wIoContextSend* sent) {
    if (sent->error == 0 && isOpen() && context_ != nullptr) runResponse();
  });
}

// A response of the status line alone. "Content-Length: 0" tells the client that no body follows, so
// the connection can carry the next request.
void wHttpServerConnection::answerHeadOnly(uint32_t status) {
  context_->status = status;
  context_->responseHeaders = {{u"Content-Length", u"0"}};
  context_->responseStarted = true;
  sendHead(0);
  endResponse();
}

// The head, followed by the first bodyBytes of responseBody.
void wHttpServerConnection::sendHead(uint64_t bodyBytes) {
  std::u16string head = formatText(u"HTTP/1.1 {} {}\r\n", context_->status, statusName(context_->status));
  for (const auto& [name, value] : context_->responseHeaders) head += formatText(u"{}: {}\r\n", name, value);
  head += u"\r\n";
  const std::string bytes = toUtf8(head);
  const uint64_t length = bytes.size() + bodyBytes;
  auto* copy = new uint8_t[length];
  std::memcpy(copy, bytes.data(), bytes.size());
  if (bodyBytes != 0) std::memcpy(copy + bytes.size(), context_->responseBody.data, bodyBytes);
  ++sendsInFlight_;
  send({static_cast<uint32_t>(length), copy}, true, [this, bodyBytes](wIoContextSend* sent) { onSent(sent, bodyBytes); });
  lastActivity_ = counterMilliseconds();
}

void wHttpServerConnection::sendBody() {
  const wByteBuffer& body = context_->responseBody;
  ++sendsInFlight_;
  send({static_cast<uint32_t>(body.size), body.data}, false,
       [this, bodyBytes = body.size](wIoContextSend* sent) { onSent(sent, bodyBytes); });
  lastActivity_ = counterMilliseconds();
}

void wHttpServerConnection::sendFileChunk() {
  const uint32_t length = context_->fileChunk;
  ++sendsInFlight_;
  sendFile(context_->bodySource->nativeHandle(), context_->bytesSent, length,
           [this, length](wIoContextSend* sent) { onSent(sent, length); });
  lastActivity_ = counterMilliseconds();
}

// Send completions run in the connection's serial handling. After a body chunk the handler is asked
// for the next one. A failed or short send closes the connection (the socket layer does that), so
// the request is not continued.
void wHttpServerConnection::onSent(wIoContextSend* sent, uint64_t bodyBytes) {
  --sendsInFlight_;
  if (sent->error != 0 || sent->transferred.load() != sent->expected || !isOpen() || context_ == nullptr) return;
  if (bodyBytes != 0) {
    context_->responseBody.size = context_->responseBody.cursor = 0;
    context_->fileChunk = 0;
    context_->bytesSent += bodyBytes;
    return runResponse();
  }
  if (responseDone_ && sendsInFlight_ == 0) finishResponse();
}

// Nothing more to send for this request; it finishes once the sends still under way have completed,
// so a client that does not read holds at most one response's sends.
void wHttpServerConnection::endResponse() {
  responseDone_ = true;
  if (sendsInFlight_ == 0) finishResponse();
}

void wHttpServerConnection::finishResponse() {
  if (closeAfterResponse_ || equalsIgnoreCase(context_->getRequestHeader(u"Connection"), u"close")) {
    systemShutdownSending(handle());
  }
  delete std::exchange(context_, nullptr);
  responseDone_ = false;
  headDeadline_ = counterMilliseconds() + server_->limits.headMilliseconds;
  processRequests();
}

bool wHttpServerConnection::switchToWebSocket() {
  const std::u16string key = context_->getRequestHeader(u"sec-websocket-key");
  if (key.empty()) {
    close();
    return false;
  }
  context_->status = 101;
  context_->responseHeaders = {
      {u"Connection", u"Upgrade"}, {u"Sec-WebSocket-Accept", webSocketAccept(key)}, {u"Upgrade", u"WebSocket"}};
  sendHead(0);
  delete std::exchange(context_, nullptr);
  mode_ = wHttpMode::webSocket;
  return true;
}

bool wHttpServerConnection::processFrame() {
  const uint64_t available = request_.size - request_.cursor;
  if (available < 2) return false;
  uint8_t* frame = request_.data + request_.cursor;
  const bool fin = (frame[0] & 0x80) != 0;
  const uint8_t opcode = frame[0] & 0x0F;
  const bool masked = (frame[1] & 0x80) != 0;
  const uint8_t lengthCode = frame[1] & 0x7F;
  const int lengthBytes = lengthCode == 126 ? 2 : lengthCode == 127 ? 8 : 0;
  const uint64_t headerLength = 2 + lengthBytes + (masked ? 4 : 0);
  if (available < headerLength) return false;
  const uint64_t length = lengthBytes == 0 ? lengthCode : readBigEndian(frame + 2, lengthBytes);
  if (available - headerLength < length) return false;
  if (!fin) {
    close();
    return false;
  }
  uint8_t* payload = frame + headerLength;
  if (masked) {
    const uint8_t* key = frame + 2 + lengthBytes;
    for (uint64_t i = 0; i < length; ++i) payload[i] ^= key[i % 4];
  }
  request_.cursor += headerLength + length;
  if (opcode == 8) {
    close();
    return false;
  }
  // Other frames (ping, pong, continuation, reserved) are dropped; a frame behind them is looked at now.
  if (opcode == 1 || opcode == 2) server_->onWebSocketFrame({this, opcode == 1, payload, length});
  return true;
}

// ---- the server

wHttpServer::wHttpServer() = default;

wHttpServer::~wHttpServer() {
  stop();
  listener_.reset();
  connections_.clear();
}

void wHttpServer::onHttpClosed(wHttpServerConnection*) {}
void wHttpServer::onHttpConnected(wHttpServerConnection*) {}
void wHttpServer::onHttpRequest(wHttpServerHttpContext*) {}
void wHttpServer::onHttpStopped() {}
void wHttpServer::onWebSocketFrame(const wWebSocketFrame&) {}

namespace {

// Without a set number, connections may take every descriptor but the reserve; one is always allowed.
uint32_t connectionCapacity(const wHttpServerLimits& limits) {
  if (limits.connections != 0) return limits.connections;
  const uint64_t descriptors = descriptorLimit();
  const uint64_t left = descriptors > limits.reservedDescriptors ? descriptors - limits.reservedDescriptors : 1;
  return static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX));
}

}  // namespace

uint32_t wHttpServer::start(uint32_t, uint16_t port, uint32_t maxRequestBytes, uint32_t idleMilliseconds) {
  maxRequestSize_ = maxRequestBytes != 0 ? maxRequestBytes : kDefaultMaxRequestSize;
  idleMilliseconds_ = idleMilliseconds != 0 ? idleMilliseconds : kDefaultIdleMilliseconds;
  maxConnections_ = connectionCapacity(limits);
  address_ = 0;
  listener_ = std::make_shared<wSocket>();
  door_ = std::make_shared<wHttpServerDoor>();
  door_->server = this;
  accepting_ = true;
  const int32_t error = listener_->startListening(port, [door = door_]() -> std::shared_ptr<wSocket> {
    std::lock_guard<std::mutex> guard(door->lock);
    if (door->server != nullptr) door->server->arriving_.fetch_add(1);
    return std::make_shared<wHttpServerConnection>(door->server);
  });
  if (error != 0) {
    accepting_ = false;
    door_.reset();
    listener_.reset();
    maxRequestSize_ = 0;
    return static_cast<uint32_t>(error);
  }
  port_ = networkOrder(listener_->localAddress().port);
  startSweeping();
  return 0;
}

void wHttpServer::stop() {
  accepting_ = false;
  if (door_) {
    std::lock_guard<std::mutex> guard(door_->lock);
    door_->server = nullptr;
  }
  door_.reset();
  if (listener_) std::exchange(listener_, nullptr)->close();
  while (closeEveryConnection() || arriving_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stopSweeping();
  onHttpStopped();
  address_ = 0;
  port_ = 0;
}

size_t wHttpServer::connectionCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return connections_.size();
}

// Posts a close request for every connection; false when there are none left.
bool wHttpServer::closeEveryConnection() {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [key, connection] : connections_) connection->close();
  return !connections_.empty();
}

// A connection that arrives while the server stops is closed without joining: stop does not wait for
// connections it cannot see. So is one beyond the limits: it never reaches the hooks.
void wHttpServer::join(wHttpServerConnection* connection) {
  if (!accepting_) return connection->close();
  {
    std::lock_guard<std::mutex> guard(lock_);
    closeIdleConnections();
    if (!admits(*connection)) return connection->close();
    if (connections_.empty()) sweepWake_.notify_one();
    connections_.emplace(connection, std::static_pointer_cast<wHttpServerConnection>(connection->shared_from_this()));
    ++perSource_[connection->remoteAddress().address];
    connection->joined_ = true;
  }
  onHttpConnected(connection);
}

// Under the lock.
bool wHttpServer::admits(const wHttpServerConnection& connection) const {
  if (connections_.size() >= maxConnections_) return false;
  const auto source = perSource_.find(connection.remoteAddress().address);
  return source == perSource_.end() || source->second < limits.connectionsPerSource;
}

void wHttpServer::leave(wHttpServerConnection* connection) {
  onHttpClosed(connection);
  std::lock_guard<std::mutex> guard(lock_);
  closeIdleConnections();
  connections_.erase(connection);
  const auto source = perSource_.find(connection->remoteAddress().address);
  if (source != perSource_.end() && --source->second == 0) perSource_.erase(source);
}

// Closes, under the lock, the connections idle for too long and those whose request head is late.
void wHttpServer::closeIdleConnections() {
  const uint64_t current = counterMilliseconds();
  for (const auto& [key, connection] : connections_) {
    const uint64_t headDeadline = connection->headDeadline_;
    if (static_cast<int64_t>(current - connection->lastActivity_) >= static_cast<int64_t>(idleMilliseconds_) ||
        (headDeadline != 0 && current >= headDeadline)) {
      connection->close();
    }
  }
}

// The sweep runs on a thread of its own while the server listens, so that a connection that stays
// idle or late is closed in time even when no other connection comes or goes. Once the server has had
// no connection for a sweep interval it gives the memory they left free back to the system, and sleeps
// until one comes. While responses wait for body bytes it also resumes them, every bodyWaitMilliseconds.
void wHttpServer::startSweeping() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    sweeping_ = true;
  }
  sweeper_ = std::thread([this] { sweep(); });
}

void wHttpServer::stopSweeping() {
  if (!sweeper_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    sweeping_ = false;
  }
  sweepWake_.notify_one();
  sweeper_.join();
  waiting_.clear();
}

void wHttpServer::waitForBody(wHttpServerConnection* connection) {
  std::lock_guard<std::mutex> guard(lock_);
  waiting_.push_back(std::static_pointer_cast<wHttpServerConnection>(connection->shared_from_this()));
  if (waiting_.size() == 1) sweepWake_.notify_one();
}

// Under the lock, which is let go while the connections are resumed.
void wHttpServer::resumeWaitingResponses(std::unique_lock<std::mutex>& guard) {
  std::vector<std::shared_ptr<wHttpServerConnection>> resumed;
  resumed.swap(waiting_);
  guard.unlock();
  for (const auto& connection : resumed) connection->resumeResponse();
  guard.lock();
}

void wHttpServer::sweep() {
  SetThreadName(u"wHttpSweep");
  std::unique_lock<std::mutex> guard(lock_);
  bool released = true;
  while (sweeping_) {
    if (!waiting_.empty()) {
      sweepWake_.wait_for(guard, std::chrono::milliseconds(limits.bodyWaitMilliseconds));
      resumeWaitingResponses(guard);
    } else if (connections_.empty() && released) {
      sweepWake_.wait(guard);
    } else {
      sweepWake_.wait_for(guard, std::chrono::milliseconds(limits.sweepMilliseconds));
    }
    closeIdleConnections();
    if (!connections_.empty()) {
      released = false;
    } else if (!released) {
      released = true;
      guard.unlock();
      releaseFreeMemory();
      guard.lock();
    }
  }
}
