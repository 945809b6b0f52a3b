#pragma once
// A pipe server of the test's own: a named pipe on Windows, the abstract Unix domain socket of the
// same name on Linux.
#include <memory>
#include <string>
#include <thread>

// Serves the pipe "\\.\pipe\{name}" for one client, whom it lets go at once.
class PipeServer {
public:
  explicit PipeServer(const std::u16string& name);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  bool listening() const { return listening_; }
  // Whether the client came; waits for the server to have let it go.
  bool sawClient();

private:
  struct Native;
  std::unique_ptr<Native> native_;
  bool listening_ = false;
  bool sawClient_ = false;
  std::thread thread_;
};

#ifndef _WIN32
// A socket listening on the pipe "\\.\pipe\{name}" (the abstract Unix socket of that name), or -1.
int listenOnPipe(const std::string& name);
#endif
