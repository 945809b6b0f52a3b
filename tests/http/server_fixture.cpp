/*
 * Implements TestServer. Each server callback changes the recorded fields under mutex_ through
 * notify, which wakes every waitFor so it can recheck its condition. Judging by its bytesSent
 * checks, onHttpRequest can run several times for one request. /stream, /file and /later build
 * their body piece by piece from bytesSent, while the other paths answer only on the call with
 * bytesSent at 0. The free helpers make the /stream byte pattern and read responses from loopback
 * sockets.
 */
#include "tests/http/server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "support/text.h"

TestServer::TestServer(uint32_t maxRequestBytes, uint32_t idleMilliseconds, const wHttpServerLimits& connectionLimits) {
  limits = connectionLimits;
  // limits is assigned before start is called. EXPECT records a failed start without stopping
  // construction.
  EXPECT_EQ(start(0, 0, maxRequestBytes, idleMilliseconds), 0u);
}

TestServer::~TestServer() { stop(); }

void TestServer::notify(const std::function<void()>& change) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    change();
  }
  // The change runs under the lock, and the notification follows after unlocking, so a waiter can
  // take the lock as soon as it wakes.
  changed_.notify_all();
}

bool TestServer::waitFor(const std::function<bool()>& condition) {
  return waitForWithin(std::chrono::minutes(1), condition);
}

bool TestServer::waitForWithin(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
  std::unique_lock<std::mutex> guard(mutex_);
  // With a predicate, wait_for checks the condition before waiting. A condition that already holds
  // returns true at once; false means the limit passed with the condition still false.
  return changed_.wait_for(guard, limit, condition);
}

void TestServer::onHttpConnected(wHttpServerConnection*) {
  notify([this] { ++connected; });
}

void TestServer::onHttpClosed(wHttpServerConnection*) {
  notify([this] { ++closed; });
}

void TestServer::onHttpStopped() {
  notify([this] { stopped = true; });
}

void TestServer::onWebSocketFrame(const wWebSocketFrame& frame) {
  const std::string payload(reinterpret_cast<const char*>(frame.payload), static_cast<size_t>(frame.length));
  notify([&] { frames.push_back({frame.isText, payload}); });
  // 0x80 is the final-fragment bit; opcode 1 marks text and 2 binary. Lengths under 126 fit in one
  // byte. Otherwise the byte 126 is followed by a 16-bit big-endian length; for example, 300 gives
  // 126, 0x01, 0x2C.
  std::string echo(1, static_cast<char>(0x80 | (frame.isText ? 1 : 2)));
  if (payload.size() < 126) {
    echo += static_cast<char>(payload.size());
  } else {
    echo += static_cast<char>(126);
    echo += static_cast<char>(payload.size() >> 8);
    echo += static_cast<char>(payload.size() & 0xFF);
  }
  echo += payload;
  auto* bytes = new uint8_t[echo.size()];
  std::copy(echo.begin(), echo.end(), bytes);
  frame.connection->send({static_cast<uint32_t>(echo.size()), bytes}, true, nullptr);
}

void TestServer::onHttpRequest(wHttpServerHttpContext* context) {
  const auto body = [context](std::string_view bytes) { context->responseBody.append(bytes.data(), bytes.size()); };
  if (context->path == u"/stream") {
    // Each call sends min(chunk, remaining) bytes from offset bytesSent. For size=10 and chunk=4,
    // calls at 0, 4 and 8 send 4, 4 and 2 bytes.
    const uint64_t size = static_cast<uint64_t>(parseInteger(context->query[u"size"]));
    const uint64_t chunk = static_cast<uint64_t>(parseInteger(context->query[u"chunk"]));
    notify([&] { streamOffsets.push_back(context->bytesSent); });
    if (context->bytesSent == 0) context->responseHeaders[u"Content-Length"] = fromUtf8(std::to_string(size));
    body(streamBytes(context->bytesSent, std::min(chunk, size - context->bytesSent)));
    return;
  }
  // /file and /later come before the bytesSent check because they must produce more body on later
  // calls.
  if (context->path == u"/file") return serveFile(context);
  if (context->path == u"/later") return serveLater(context);
  if (context->bytesSent != 0) return;
  // requests counts only first calls of the remaining paths.
  notify([this] { ++requests; });
  if (context->path == u"/hello") {
    body("hello");
  } else if (context->path == u"/lower") {
    context->responseHeaders[u"content-length"] = u"3";
    body("abc");
  } else if (context->path == u"/order") {
    context->responseHeaders[u"b-header"] = u"2";
    context->responseHeaders[u"Content-Type"] = u"text/plain";
    context->responseHeaders[u"A-header"] = u"1";
    body("x");
  } else if (context->path == u"/wide") {
    context->responseHeaders[u"X-Fill"] = std::u16string(4000, u'f');
    body("w");
  } else if (context->path == u"/json") {
    context->setJsonBody(u"{\"a\":\"\u00e9\"}");
  } else if (context->path == u"/missing") {
    context->status = 404;
  } else {
    std::u16string echo = u"path=" + context->path;
    for (const auto& [name, value] : context->query) echo += u";" + name + u"=" + value;
    body(toUtf8(echo));
  }
}

void TestServer::serveFile(wHttpServerHttpContext* context) {
  constexpr uint32_t kPart = 65536;
  notify([&] { fileOffsets.push_back(context->bytesSent); });
  if (context->bytesSent == 0) {
    auto file = std::make_unique<wFile>();
    // If the file cannot be opened, the response is 500, Content-Length is not set and no body
    // source is attached.
    if (file->open(servedFile, true, false, true, false, false, kOpenExisting, 0) != 0) {
      context->status = 500;
      return;
    }
    context->responseHeaders[u"Content-Length"] = fromUtf8(std::to_string(file->size()));
    context->bodySource = std::move(file);
  }
  wByteBuffer& body = context->responseBody;
  // Growing by the difference brings capacity to at least kPart before up to kPart bytes are read
  // into data.
  if (body.capacity < kPart) body.grow(kPart - body.capacity);
  // Reading at offset bytesSent continues each call where the bytes already sent ended.
  const wTransferResult read = context->bodySource->transfer(kTransferRead, context->bytesSent, body.data, kPart);
  if (read.error != 0) context->status = 500;
  // On a read error the body is emptied, leaving only the 500 status.
  body.size = read.error == 0 ? read.transferred : 0;
}

void TestServer::serveLater(wHttpServerHttpContext* context) {
  const uint64_t size = static_cast<uint64_t>(parseInteger(context->query[u"size"]));
  if (context->bytesSent == 0) context->responseHeaders[u"Content-Length"] = fromUtf8(std::to_string(size));
  uint64_t ready = 0;
  // The released amount is copied under the lock, so the rest of the call works on one consistent
  // value.
  notify([&] {
    ++laterCalls;
    ready = std::min(laterReady, size);
  });
  if (context->bytesSent == size) return;
  // With nothing new released, the handler marks the context as waiting and returns without adding
  // bytes.
  if (ready <= context->bytesSent) return void(context->waitingForBody = true);
  // For size 10000, laterReady 5000 and bytesSent 4096, this sends min(904, 4096) = 904 bytes.
  const std::string bytes = streamBytes(context->bytesSent, std::min<uint64_t>(ready - context->bytesSent, 4096));
  context->responseBody.append(bytes.data(), bytes.size());
}

// 7 and 251 share no factor, so offsets 0..250 give 251 different bytes before the pattern
// repeats. A body shifted or cut by a few bytes therefore stops matching; for example, offset 36
// gives 252 % 251 = 1.
char streamByte(uint64_t offset) { return static_cast<char>(offset * 7 % 251); }

std::string streamBytes(uint64_t offset, uint64_t count) {
  std::string bytes(static_cast<size_t>(count), '\0');
  for (uint64_t i = 0; i < count; ++i) bytes[i] = streamByte(offset + i);
  return bytes;
}

std::string okResponse(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string receiveExactly(loopback::Socket socket, size_t count) {
  std::string bytes;
  while (bytes.size() < count) {
    // Each read asks for no more than is still missing, so nothing past count is taken from the
    // socket.
    const std::string part = loopback::receive(socket, std::min<size_t>(count - bytes.size(), 1 << 16));
    if (part.empty()) break;
    bytes += part;
  }
  return bytes;
}

std::string receiveToEnd(loopback::Socket socket) {
  std::string bytes;
  for (std::string part = loopback::receive(socket, 1 << 16); !part.empty(); part = loopback::receive(socket, 1 << 16)) {
    bytes += part;
  }
  return bytes;
}

std::string receiveHead(loopback::Socket socket) {
  std::string head;
  // Reading one byte at a time leaves any body after the empty line unread in the socket for the
  // next receive.
  while (!head.ends_with("\r\n\r\n")) {
    const std::string byte = loopback::receive(socket, 1);
    if (byte.empty()) return {};
    head += byte;
  }
  return head;
}

uint64_t contentLength(std::string_view head) {
  constexpr std::string_view kName = "Content-Length: ";
  const size_t found = head.find(kName);
  if (found == head.npos) return 0;
  // The name is matched with exactly this capitalisation, so a head with "content-length" yields
  // 0. stoull stops at the \r after the digits.
  return static_cast<uint64_t>(std::stoull(std::string(head.substr(found + kName.size()))));
}
