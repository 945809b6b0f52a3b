/*
 * Redirects standard output through the C runtime's _dup and _dup2, and the destructor restores
 * the saved descriptor. Before each switch it flushes both std::wcout and stdout, so text already
 * buffered lands on the side it was written for.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>

#include "tests/support/stdout_capture.h"

StdoutCapture::StdoutCapture(const std::filesystem::path& file) {
  std::wcout.flush();
  std::fflush(stdout);
  saved_ = _dup(_fileno(stdout));
  // _O_TEXT opens the file in text mode, so the runtime turns each newline into CR LF on the way
  // out.
  const int target = _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_TEXT, _S_IREAD | _S_IWRITE);
  _dup2(target, _fileno(stdout));
  _close(target);
}

StdoutCapture::~StdoutCapture() {
  std::wcout.flush();
  std::fflush(stdout);
  _dup2(saved_, _fileno(stdout));
  _close(saved_);
}
