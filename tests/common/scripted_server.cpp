/*
 * The server thread is the last member initialized, so it starts after the listener and port
 * exist. It loops over accept, reads one request, records it under the mutex, sends the handler's
 * answer, then closes or parks the connection. The destructor raises stopping_ and knocks on the
 * port so the blocked accept returns. Only after joining the thread does it close the parked
 * connections and the listener.
 */
#include "tests/common/scripted_server.h"

namespace {

// The size of the whole request once its header block is in, else 0.
size_t requestSize(const std::string& received) {
  const size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  const std::string_view head(received.data(), headEnd);
  const size_t field = head.find("\r\nContent-Length: ");
  // The 18 characters skipped are \r\n plus "Content-Length: "; with the blank line at index 100
  // and a length of 5, the whole request is 109 bytes.
  const size_t bodySize = field == std::string_view::npos ? 0 : std::stoul(std::string(head.substr(field + 18)));
  return headEnd + 4 + bodySize;
}

std::string receiveRequest(loopback::Socket connection) {
  std::string request;
  while (requestSize(request) == 0 || request.size() < requestSize(request)) {
    const std::string more = loopback::receive(connection, 4096);
    // A peer that closes or fails ends the read early, keeping whatever part arrived.
    if (more.empty()) break;
    request += more;
  }
  return request;
}

// Ends the sending direction first so that every byte reaches the peer before the close.
void closeGracefully(loopback::Socket socket) {
  loopback::shutdownSending(socket);
  loopback::close(socket);
}

}  // namespace

ScriptedServer::ScriptedServer(Handler handler)
    : handler_(std::move(handler)),
      listener_(loopback::listen()),
      port_(loopback::localPort(listener_)),
      thread_([this] { serve(); }) {}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  loopback::knock(port_);
  thread_.join();
  for (const loopback::Socket socket : silent_) closeGracefully(socket);
  closeGracefully(listener_);
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedServer::serve() {
  for (;;) {
    const loopback::Socket connection = loopback::accept(listener_);
    if (stopping_) {
      if (connection != loopback::kNoSocket) closeGracefully(connection);
      return;
    }
    if (connection == loopback::kNoSocket) continue;
    const std::string request = receiveRequest(connection);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const Answer answer = handler_(request);
    loopback::sendAll(connection, answer.bytes);
    if (answer.keepOpen) {
      silent_.push_back(connection);
    } else {
      closeGracefully(connection);
    }
  }
}
