#pragma once
// wHttpServer: a small asynchronous HTTP/1.1 server on the socket layer. It listens on one port of every
// IPv4 interface, answers one request at a time per connection (GET and HEAD; any other method gets
// 405), keeps connections alive, streams bodies in the chunks its handler supplies, and upgrades to
// WebSocket on request. A sweep closes connections that stay idle or send no whole request head in
// time, and connections beyond a limit per source address or in all are closed as they arrive. The
// base class does nothing with requests: a derived class overrides the five on... hooks.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/url.h"
#include "net/byte_buffer.h"
#include "net/socket.h"
#include "support/files.h"

class wHttpServer;
class wHttpServerConnection;
struct wHttpServerDoor;

using wHttpHeaders = std::map<std::u16string, std::u16string, wCaseInsensitiveLess>;

// One request and its response. The handler (wHttpServer::onHttpRequest) is called once when the
// request has been parsed (bytesSent 0) and again after every body chunk has been sent, with bytesSent
// the body offset of the call; it sets status and headers on the first call and supplies one chunk in
// responseBody per call, leaving it empty to end the response.
struct wHttpServerHttpContext {
  wHttpServerConnection* connection = nullptr;  // the connection the request came on (its remoteAddress)
  bool responseStarted = false;                 // the response head has been sent
  std::u16string method;
  std::u16string target;                           // as received
  std::u16string path;                             // target up to the first "?"
  std::map<std::u16string, std::u16string> query;  // decoded query parameters
  wHttpHeaders requestHeaders;
  wHttpHeaders responseHeaders;  // written in the map's order
  uint32_t status = 200;
  wByteBuffer responseBody;           // the next chunk to send
  // Instead of bytes in responseBody, the next chunk may be this many bytes of bodySource from offset
  // bytesSent, which the system sends from the file itself. On the first call the head then goes out
  // alone, so a response whose first chunk is small sends it as bytes.
  uint32_t fileChunk = 0;
  // The handler has no chunk yet although the body is not complete (its bytes are still being made):
  // it sets this, supplying nothing, and is called again for the same offset a few milliseconds later
  // (limits.bodyWaitMilliseconds), no thread held meanwhile. A head not yet sent goes out at once.
  bool waitingForBody = false;
  uint64_t bytesSent = 0;             // body bytes sent so far: the offset of the chunk asked for
  std::unique_ptr<wFileInterface> bodySource;  // a file the handler reads its chunks from; closed with the request

  explicit wHttpServerHttpContext(wHttpServerConnection* owner) : connection(owner) {}

  // The value of the request header of that name (any case); empty when there is none.
  std::u16string getRequestHeader(std::u16string_view name) const;
  // Makes the UTF-8 form of text the whole body, with "Content-Type: application/json".
  void setJsonBody(std::u16string_view text);
  // Sends the current chunk, or finishes the request when there is nothing (more) to send. The
  // server calls it; handlers do not.
  void sendResponseContent();
};

// A complete text or binary WebSocket frame; payload points at the unmasked bytes inside the
// connection's request buffer and is valid only during the call.
struct wWebSocketFrame {
  wHttpServerConnection* connection = nullptr;
  bool isText = false;
  const uint8_t* payload = nullptr;
  uint64_t length = 0;
};

enum class wHttpMode : uint32_t { http = 0, webSocket = 2 };

// An accepted connection of a wHttpServer. Its hooks run one at a time (the socket's serial completion
// handling), so nothing here needs a lock of its own.
class wHttpServerConnection : public wSocket {
public:
  explicit wHttpServerConnection(wHttpServer* owner);
  ~wHttpServerConnection() override;

  void onClosed() override;
  void onConnected(uint32_t error, bool accepted) override;
  void onReceived(uint32_t error) override;

private:
  friend struct wHttpServerHttpContext;
  friend class wHttpServer;

  void processRequests();
  bool parseRequest();
  bool parseHead(const std::vector<std::u16string_view>& lines);
  void runResponse();
  void answerHeadOnly(uint32_t status);
  void sendHead(uint64_t bodyBytes);
  void sendBody();
  void sendFileChunk();
  void onSent(wIoContextSend* send, uint64_t bodyBytes);
  void endResponse();
  void finishResponse();
  void resumeResponse();
  bool switchToWebSocket();
  bool processFrame();
  bool isOpen() const { return handle() != kInvalidSocket; }

  wHttpServerHttpContext* context_ = nullptr;  // the request being answered; null between requests
  wHttpServer* server_;                        // null for a connection accepted after the server stopped
  std::atomic<uint64_t> lastActivity_{0};      // milliseconds of the last connect, receive or send start
  wByteBuffer request_;  // received, not yet consumed bytes; cursor marks the parse position
  // Milliseconds by which the next request head must be complete; 0 while a request is answered (or
  // the connection speaks WebSocket).
  std::atomic<uint64_t> headDeadline_{0};
  wHttpMode mode_ = wHttpMode::http;
  bool upgradeRequested_ = false;
  bool joined_ = false;              // in the server's connections (its hooks were told)
  bool responseDone_ = false;        // nothing more to send for the current request
  uint32_t sendsInFlight_ = 0;       // a request ends only when every send of it has completed
  bool closeAfterResponse_ = false;  // the request announced a body: answer it, then read no more
};

// What one client, or many, may hold of the server, so that neither slow nor many clients take what the
// others and the program itself need.
struct wHttpServerLimits {
  // A request head must be complete this long after the connection was made or the previous answer
  // was sent; a client that trickles it is closed.
  uint32_t headMilliseconds = 10000;
  // Open connections of one remote address.
  uint32_t connectionsPerSource = 128;
  // Open connections in all; 0: as many as the process's descriptor limit leaves after the reserve.
  uint32_t connections = 0;
  // Descriptors kept for the program's own work (its files, folder scans, datagram sockets, logs).
  uint32_t reservedDescriptors = 128;
  // How often the sweep looks for idle and late connections while there are any.
  uint32_t sweepMilliseconds = 1000;
  // How soon a response waiting for its body's next bytes is asked again.
  uint32_t bodyWaitMilliseconds = 10;
};

// The most files and sockets this process may hold open at once (RLIMIT_NOFILE); UINT64_MAX where the
// system sets no such limit (Windows).
uint64_t descriptorLimit();
// Hands the heap's free memory back to the system (what a burst of connections left behind).
void releaseFreeMemory();

class wHttpServer {
public:
  wHttpServer();
  // Not virtual: owners destroy the concrete type, and stop it first (a derived onHttpStopped is not
  // called from here).
  ~wHttpServer();
  wHttpServer(const wHttpServer&) = delete;
  wHttpServer& operator=(const wHttpServer&) = delete;

  // Listens on port (0 lets the system choose; port() then tells which) on every IPv4 interface:
  // address is not used and is recorded as 0. maxRequestBytes and idleMilliseconds replace the
  // limits of 4096 buffered request bytes and 30000 ms without activity when not 0; limits holds the
  // rest. Returns 0 or the error of opening the listener (the server then stays stopped).
  uint32_t start(uint32_t address, uint16_t port, uint32_t maxRequestBytes = 0, uint32_t idleMilliseconds = 0);
  // Closes the listener and every connection, waits until all are gone, then calls onHttpStopped.
  void stop();

  virtual void onHttpClosed(wHttpServerConnection* connection);
  virtual void onHttpConnected(wHttpServerConnection* connection);
  virtual void onHttpRequest(wHttpServerHttpContext* context);
  virtual void onHttpStopped();
  virtual void onWebSocketFrame(const wWebSocketFrame& frame);

  uint32_t address() const { return address_; }
  uint16_t port() const { return port_; }
  uint32_t maxRequestSize() const { return maxRequestSize_; }
  // The connections open now (taken under the lock).
  size_t connectionCount();
  // The open connections allowed in all, as start worked them out.
  uint32_t maxConnections() const { return maxConnections_; }

  wHttpServerLimits limits;  // set before start

private:
  friend class wHttpServerConnection;

  void join(wHttpServerConnection* connection);
  bool admits(const wHttpServerConnection& connection) const;
  void leave(wHttpServerConnection* connection);
  void closeIdleConnections();
  bool closeEveryConnection();
  void startSweeping();
  void stopSweeping();
  void sweep();
  void waitForBody(wHttpServerConnection* connection);
  void resumeWaitingResponses(std::unique_lock<std::mutex>& guard);

  std::map<wHttpServerConnection*, std::shared_ptr<wHttpServerConnection>> connections_;
  std::map<uint32_t, uint32_t> perSource_;  // open connections by remote address
  // Connections whose response waits for body bytes, resumed by the sweep thread.
  std::vector<std::shared_ptr<wHttpServerConnection>> waiting_;
  std::mutex lock_;                         // guards connections_, perSource_, waiting_ and sweeping_
  std::shared_ptr<wSocket> listener_;
  uint32_t maxRequestSize_ = 0;
  uint32_t address_ = 0;
  uint16_t port_ = 0;
  uint64_t idleMilliseconds_ = 0;
  uint32_t maxConnections_ = 0;
  std::shared_ptr<wHttpServerDoor> door_;  // what the listener's factory reaches the server through
  std::atomic<bool> accepting_{false};
  std::atomic<int32_t> arriving_{0};  // connections made for this server whose onConnected has not run
  std::thread sweeper_;
  std::condition_variable sweepWake_;
  bool sweeping_ = false;
};
