/*
 * Runs nginx in the foreground as a forked child, with a configuration generated into the server's
 * own TempDir. start writes a configuration for a freshly picked port, forks and execs nginx, then
 * polls until the port answers, nginx exits, or 30 seconds pass. A failed attempt is stopped and
 * retried on a new port, up to five times. stop also runs from the destructor and at the beginning
 * of start; it terminates and reaps the child.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/common/loopback.h"
#include "tests/common/nginx_server.h"

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr int kStartAttempts = 5;

void makeWorldReadable(const std::filesystem::path& root) {
  using std::filesystem::perms;
  const auto readable = perms::owner_read | perms::group_read | perms::others_read;
  const auto searchable = perms::owner_exec | perms::group_exec | perms::others_exec;
  // perm_options::add keeps the existing bits: directories gain read and search for everyone, and
  // files gain read only.
  std::filesystem::permissions(root, readable | searchable, std::filesystem::perm_options::add);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::filesystem::permissions(entry.path(), entry.is_directory() ? readable | searchable : readable,
                                 std::filesystem::perm_options::add);
  }
}

std::string configuration(const std::filesystem::path& state, const std::filesystem::path& root, uint16_t port,
                          std::string_view extraLocations, int workers) {
  const std::string dir = state.string();
  std::string text;
  // daemon off keeps nginx in the process forked below, so its pid can be signalled and reaped.
  text += "daemon off;\n";
  // With one worker, master_process off makes that single process serve; with 4, a master starts 4
  // workers.
  text += workers > 1 ? "worker_processes " + std::to_string(workers) + ";\n" : "master_process off;\nworker_processes 1;\n";
  text += "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log info;\n";
  text += "events { worker_connections 256; }\n";
  text += "http {\n  default_type application/octet-stream;\n  access_log off;\n  sendfile on;\n";
  // Temporary paths inside the state folder keep nginx from writing to its default system paths.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    text += "  " + std::string(kind) + "_temp_path " + dir + "/" + kind + ";\n";
  }
  text += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n";
  text += "    root " + std::filesystem::absolute(root).string() + ";\n";
  text += std::string(extraLocations);
  text += "\n  }\n}\n";
  return text;
}

}  // namespace

NginxServer::~NginxServer() { stop(); }

uint16_t NginxServer::start(const std::filesystem::path& root, std::string_view extraLocations) {
  stop();
  makeWorldReadable(root);
  const auto config = state_.path() / "nginx.conf";
  const auto errorLog = state_.path() / "error.log";
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    const uint16_t port = loopback::freePort();
    std::ofstream(config, std::ios::trunc) << configuration(state_.path(), root, port, extraLocations, workers);
    const pid_t child = fork();
    if (child == 0) {
      // nginx goes with the test (with the thread that started it, strictly), however that ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execl(kNginx, kNginx, "-p", state_.path().c_str(), "-c", config.c_str(), "-e", errorLog.c_str(), nullptr);
      // Reached only when execl fails; _exit(127) ends the child without running the parent's
      // destructors or exit handlers.
      _exit(127);
    }
    pid_ = child;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      // An exited child is reaped here, and pid_ is cleared so that stop below does not signal it
      // again.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;  // nginx gave up, most likely because another program took the port first
        break;
      }
      if (loopback::knock(port)) {
        port_ = port;
        return port;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop();
  }
  throw std::runtime_error("nginx did not start:\n" + readFile(errorLog));
}

void NginxServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  port_ = 0;
}
