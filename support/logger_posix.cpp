#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A folder that no other user may write (its group only when that is the running user's): whoever may
// write it could put a link or a name of their choosing where the next log file goes.
bool isOwnFolder(int folder) {
  struct stat status {};
  return fstat(folder, &status) == 0 && S_ISDIR(status.st_mode) &&
         (status.st_uid == geteuid() || status.st_uid == 0) && (status.st_mode & S_IWOTH) == 0 &&
         ((status.st_mode & S_IWGRP) == 0 || status.st_gid == getegid());
}

// A plain file of the running user with no other name: not a device, a FIFO, nor a hard link to a
// file somewhere else.
bool isOwnFile(int file) {
  struct stat status {};
  return fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() && status.st_nlink == 1;
}

}  // namespace

wNativeFile openLogFile(const std::u16string& folder, const std::u16string& path) {
  const int directory = open(toUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return kNoFile;
  int file = -1;
  if (isOwnFolder(directory)) {
    const std::string name = toUtf8(path.substr(path.find_last_of(u'/') + 1));
    // Non-blocking, so that a FIFO put in the file's place cannot hold the writer.
    file = openat(directory, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  }
  close(directory);
  if (file >= 0 && !isOwnFile(file)) {
    close(file);
    return kNoFile;
  }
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
    // A pipe takes a write of at most PIPE_BUF bytes whole and at once whenever poll finds room, so the
    // echo goes out in such pieces while there is room. (Making the descriptor non-blocking would change
    // it for every process that shares it; reopening it through /proc needs the rights of the pipe's
    // owner, which a service dropped to another user does not have.)
    writeAll(utf8, [](std::string_view rest) -> ssize_t {
      pollfd room{STDOUT_FILENO, POLLOUT, 0};
      if (poll(&room, 1, 0) != 1 || !(room.revents & POLLOUT)) return 0;
      return write(STDOUT_FILENO, rest.data(), std::min<size_t>(rest.size(), PIPE_BUF));
    });
  } else {
    writeAll(STDOUT_FILENO, utf8);
  }
}
