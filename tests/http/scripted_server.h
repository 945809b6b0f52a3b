#pragma once
// A TCP server on 127.0.0.1 for tests: a thread accepts one connection after another, reads the
// request header block and answers with the bytes a handler picks for it, then closes the
// connection, or keeps it open and silent until the server is destroyed. A request body announced by
// Content-Length is read as well.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class ScriptedServer {
public:
  struct Answer {
    std::string bytes;
    bool keepOpen = false;  // send the bytes, then say nothing more
  };
  using Handler = std::function<Answer(const std::string& request)>;

  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  // The requests received so far, in arrival order.
  std::vector<std::string> requests() const;

private:
  void serve();

  Handler handler_;
  uint16_t port_ = 0;
  intptr_t listener_;
  std::atomic<bool> stopping_{false};
  std::vector<intptr_t> silent_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The few socket calls the server makes, one implementation per platform.
namespace scripted {
constexpr intptr_t kNoSocket = -1;
// A listening socket on 127.0.0.1 with a port chosen by the system.
intptr_t listenOnLoopback(uint16_t& port);
intptr_t acceptOne(intptr_t listener);
// Opens and closes a connection, which wakes a blocked acceptOne.
void knock(uint16_t port);
// What one receive call brings; empty when the peer stopped sending or on an error.
std::string receiveSome(intptr_t socket);
void sendAll(intptr_t socket, std::string_view bytes);
// Ends the sending direction first so that every byte reaches the peer before the close.
void closeGracefully(intptr_t socket);
}  // namespace scripted
