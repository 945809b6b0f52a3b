// The HTTP client's reading of a response: status line, header fields, Content-Length, encodings and
// the body, as a loopback server sends the input and closes. Redirects are not followed: a location
// from the input must never be dialled.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/loopback.h"
#include "http/http_client.h"
#include "support/format.h"

namespace {

// Answers every connection with the current input, then closes it.
class ResponseServer {
public:
  ResponseServer() : listener_(fuzzing::listenOnLoopback()) {
    std::thread([this] { serve(); }).detach();
  }

  void setResponse(std::string_view bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    response_ = bytes;
  }
  uint16_t port() const { return listener_.port; }

private:
  void serve() {
    for (;;) {
      const int connection = fuzzing::acceptConnection(listener_);
      if (connection < 0) continue;
      fuzzing::receiveHead(connection);
      std::string response;
      {
        std::lock_guard<std::mutex> guard(lock_);
        response = response_;
      }
      fuzzing::sendAll(connection, response);
      fuzzing::closeSocket(connection);
    }
  }

  fuzzing::Listener listener_;
  std::mutex lock_;
  std::string response_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::startEngine();
  static ResponseServer server;
  server.setResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  wHttpClient client;
  client.followRedirects = false;
  client.initialReceiveTimeout = 2000;
  client.request(formatText(u"http://127.0.0.1:{}/manifest", server.port()));
  (void)client.header(u"Last-Modified");
  return 0;
}
