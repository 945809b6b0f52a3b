/*
 * Runs the server loop on its own thread. Each accepted connection is read until its header block
 * and any Content-Length body have arrived, then recorded in requests_ under the mutex. It is then
 * answered with the handler's bytes and either closed or parked in silent_. The destructor sets
 * stopping_, then knocks so the blocked accept returns and the loop sees the flag. Only after the
 * join does it close the parked sockets and the listener.
 */
#include "tests/http/scripted_server.h"

namespace {

// The size of the whole request once its header block is in, else 0.
size_t requestSize(const std::string& received) {
  const size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  const std::string_view head(received.data(), headEnd);
  const size_t field = head.find("\r\nContent-Length: ");
  // The offset 18 is the length of "\r\nContent-Length: ". stoul stops at the \r that ends the
  // value. For example, a 40-byte head with "Content-Length: 5" gives 40 + 4 + 5 = 49.
  const size_t bodySize = field == std::string_view::npos ? 0 : std::stoul(std::string(head.substr(field + 18)));
  return headEnd + 4 + bodySize;
}

std::string receiveRequest(intptr_t connection) {
  std::string request;
  // A result of 0 means the head is still incomplete. An empty receive (the peer stopped, or an
  // error) ends the loop with whatever partial request came in.
  while (requestSize(request) == 0 || request.size() < requestSize(request)) {
    const std::string more = scripted::receiveSome(connection);
    if (more.empty()) break;
    request += more;
  }
  return request;
}

}  // namespace

ScriptedServer::ScriptedServer(Handler handler)
    : handler_(std::move(handler)), listener_(scripted::listenOnLoopback(port_)), thread_([this] { serve(); }) {}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  scripted::knock(port_);
  thread_.join();
  for (const intptr_t socket : silent_) scripted::closeGracefully(socket);
  scripted::closeGracefully(listener_);
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedServer::serve() {
  for (;;) {
    const intptr_t connection = scripted::acceptOne(listener_);
    // The flag is checked after accept, so the knock connection from the destructor is closed
    // rather than served.
    if (stopping_) {
      if (connection != scripted::kNoSocket) scripted::closeGracefully(connection);
      return;
    }
    if (connection == scripted::kNoSocket) continue;
    const std::string request = receiveRequest(connection);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const Answer answer = handler_(request);
    scripted::sendAll(connection, answer.bytes);
    if (answer.keepOpen) {
      // Only the destructor reads silent_, after the join, so it needs no lock.
      silent_.push_back(connection);
    } else {
      scripted::closeGracefully(connection);
    }
  }
}
