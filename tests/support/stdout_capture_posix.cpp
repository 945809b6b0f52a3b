/*
 * Redirects standard output by descriptor. The constructor flushes stdout, saves a duplicate of
 * descriptor 1 and points descriptor 1 at the file opened for appending. The destructor flushes
 * again and restores the saved descriptor.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/stdout_capture.h"

StdoutCapture::StdoutCapture(const std::filesystem::path& file) {
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  const int target = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  dup2(target, STDOUT_FILENO);
  close(target);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
}
