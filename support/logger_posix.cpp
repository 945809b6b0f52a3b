#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "support/errors.h"
#include "support/logger_native.h"
#include "support/text.h"

namespace {

void writeAll(int file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(file, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

wNativeFile openLogFile(const std::u16string& path) {
  const int file = open(toUtf8(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  return file < 0 ? kNoFile : file;
}

uint64_t logFileSize(wNativeFile file) {
  struct stat status {};
  return fstat(file, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

void writeLogFile(wNativeFile file, std::string_view bytes) { writeAll(file, bytes); }

void closeLogFile(wNativeFile file) {
  if (close(file) != 0) throwLastError();
}

// A console whose reader has gone must not end the process: the echo then fails with EPIPE instead.
void prepareLogWriter() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void echoLogText(std::u16string_view, std::string_view utf8) { writeAll(STDOUT_FILENO, utf8); }
