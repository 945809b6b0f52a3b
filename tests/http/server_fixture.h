#pragma once
// A wHttpServer with a few endpoints for the tests, and blocking loopback clients to talk to it.
//   /hello                 "hello"
//   /stream?size=N&chunk=C N pattern bytes, C per handler call, Content-Length N set on the first call
//   /lower                 "abc", with its length under the name "content-length"
//   /order                 "x", with headers set out of order
//   /wide                  "w", with a header of 4000 bytes
//   /json                  a JSON body through setJsonBody
//   /later?size=N          N pattern bytes, announced at once, each sent once the test has released it
//                          (laterReady); the handler waits for them without holding a thread
//   /file                  servedFile, attached as the body source and read 65,536 bytes per call
//   /missing               404 without a body
//   anything else          "path=P;name=value;..." of the decoded path and query
// WebSocket frames are recorded and echoed back unmasked, with the same opcode.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.h"
#include "tests/common/loopback.h"

class TestServer final : public wHttpServer {
public:
  struct Frame {
    bool isText = false;
    std::string payload;
  };

  // Starts on a port the system chooses; the limits are the server's unless given.
  explicit TestServer(uint32_t maxRequestBytes = 0, uint32_t idleMilliseconds = 0,
                      const wHttpServerLimits& connectionLimits = {});
  ~TestServer();

  void onHttpClosed(wHttpServerConnection* connection) override;
  void onHttpConnected(wHttpServerConnection* connection) override;
  void onHttpRequest(wHttpServerHttpContext* context) override;
  void onHttpStopped() override;
  void onWebSocketFrame(const wWebSocketFrame& frame) override;

  // Waits (up to a minute) until condition holds; it is checked under the server's test lock after
  // every event. Returns whether it held.
  bool waitFor(const std::function<bool()>& condition);
  bool waitForWithin(std::chrono::milliseconds limit, const std::function<bool()>& condition);
  // Held to read the recorded fields outside waitFor.
  std::mutex& waitLock() { return mutex_; }

  // Read and written under the test lock (waitFor's conditions run under it).
  int connected = 0;
  int requests = 0;  // first handler calls
  std::u16string servedFile;  // set before the first /file request
  std::vector<uint64_t> fileOffsets;  // bytesSent of every /file call
  int closed = 0;
  bool stopped = false;
  std::vector<uint64_t> streamOffsets;  // bytesSent of every /stream call
  uint64_t laterReady = 0;              // /later bytes the handler may send
  int laterCalls = 0;                   // handler calls of /later
  std::vector<Frame> frames;

private:
  void serveFile(wHttpServerHttpContext* context);
  void serveLater(wHttpServerHttpContext* context);
  void notify(const std::function<void()>& change);

  std::mutex mutex_;
  std::condition_variable changed_;
};

// The byte at offset of every /stream body.
char streamByte(uint64_t offset);
std::string streamBytes(uint64_t offset, uint64_t count);

// "HTTP/1.1 200 OK" with Content-Length and body.
std::string okResponse(std::string_view body);

// Receives until count bytes have come or the stream ends.
std::string receiveExactly(loopback::Socket socket, size_t count);
// Receives until the stream ends.
std::string receiveToEnd(loopback::Socket socket);
// One response head (up to and including the empty line); empty when the stream ends first.
std::string receiveHead(loopback::Socket socket);
// The value of Content-Length in a response head; 0 when there is none.
uint64_t contentLength(std::string_view head);
