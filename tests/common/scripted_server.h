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
#include <thread>
#include <vector>

#include "tests/common/loopback.h"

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
  loopback::Socket listener_;
  uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::vector<loopback::Socket> silent_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};
