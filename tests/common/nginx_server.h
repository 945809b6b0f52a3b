#pragma once
// Debian's nginx (/usr/sbin/nginx) started by a test as a child process, with its own configuration,
// pid file, logs and temporary folders inside a temporary folder of its own, listening on a free port
// of 127.0.0.1. Linux only.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/common/temp_dir.h"

class NginxServer {
public:
  NginxServer() = default;
  ~NginxServer();  // stops the server
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Serves root (made world-readable, since nginx's worker may run as an unprivileged user; the
  // folders above it must be searchable, as temporary folders are) and
  // returns the port once it accepts connections. extraLocations is pasted into the server block,
  // for instance
  //   location = /old { return 301 http://127.0.0.1:$server_port/new; }
  //   location /packed/ { gzip_static on; }
  // (gzip_static answers with a Content-Length; "gzip on" would answer chunked). Throws
  // std::runtime_error, with nginx's error log, when nginx does not come up.
  uint16_t start(const std::filesystem::path& root, std::string_view extraLocations = {});
  // Stops nginx and waits for it to end; nothing when it is not running.
  void stop();
  uint16_t port() const { return port_; }

  // Worker processes of the next start; above one, nginx runs as a master with its workers, as it
  // is deployed (the benchmarks' side of the comparison).
  int workers = 1;

private:
  TempDir state_;  // configuration, pid file, logs and nginx's temporary folders
  int pid_ = -1;
  uint16_t port_ = 0;
};
