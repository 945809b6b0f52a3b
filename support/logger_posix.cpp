#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "support/errors.h"
#include "support/logger_native.h"
#include "support/text.h"

namespace {

// Writes until everything is out or the file takes no more (an error, or a full pipe or socket that
// does not wait).
template <typename Write>
void writeAll(std::string_view bytes, Write write) {
  while (!bytes.empty()) {
    const ssize_t written = write(bytes);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

void writeAll(int file, std::string_view bytes) {
  writeAll(bytes, [file](std::string_view rest) { return write(file, rest.data(), rest.size()); });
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

// The echo never waits for a reader: a pipe or socket on standard output that nobody drains would
// hold up the writer, and with it stopLogger. What the reader's side has no room for is left out of
// the echo; the file has every line. A terminal or a file is written in full.
void echoLogText(std::u16string_view, std::string_view utf8) {
  struct stat status {};
  if (fstat(STDOUT_FILENO, &status) != 0) return;
  if (S_ISSOCK(status.st_mode)) {
    writeAll(utf8, [](std::string_view rest) {
      return send(STDOUT_FILENO, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    });
  } else if (S_ISFIFO(status.st_mode)) {
    // A pipe is opened anew as non-blocking: the mode of the inherited descriptor is shared with every
    // process that holds it. No reader at all (ENXIO) means no echo.
    const int pipe = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe < 0) return;
    writeAll(pipe, utf8);
    close(pipe);
  } else {
    writeAll(STDOUT_FILENO, utf8);
  }
}
