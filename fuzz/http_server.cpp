// The HTTP server's reading of what a client sends: request heads, the query, and (after an upgrade)
// WebSocket frames, through a real wHttpServer on loopback. An input whose first byte is odd is sent
// as frames after a valid upgrade request; otherwise it is sent as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/loopback.h"
#include "http/http_server.h"

namespace {

constexpr std::string_view kUpgrade =
    "GET /socket?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Answers every request with a short body, reading the query as a handler would.
class EchoServer : public wHttpServer {
public:
  EchoServer() {
    if (start(0, 0) != 0) std::abort();
  }

  void onHttpRequest(wHttpServerHttpContext* context) override {
    if (context->bytesSent != 0) return;
    std::string body = "ok";
    for (const auto& [name, value] : context->query) body += static_cast<char>(name.size() + value.size());
    context->responseBody.append(body.data(), body.size());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzzing::startEngine();
  static EchoServer* server = new EchoServer;
  std::string bytes = (data[0] & 1) != 0 ? std::string(kUpgrade) : std::string();
  bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int connection = fuzzing::connectToLoopback(server->port());
  if (connection < 0) return 0;
  fuzzing::sendAll(connection, bytes);
  fuzzing::finishSending(connection);
  fuzzing::receiveToEnd(connection, 1 << 20);
  fuzzing::closeSocket(connection);
  return 0;
}
