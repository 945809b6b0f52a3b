// The file operations of applying an update on POSIX. The manifest carries no permission bits, so a
// placed file takes those of the file it replaced, or a new file's.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/apply_native.h"
#include "support/errors.h"
#include "support/text.h"

namespace {

constexpr uint32_t kNewFilePermissions = 0644;
constexpr uint32_t kModeBits = 07777;
constexpr size_t kCopyChunk = 1 << 30;

// The process umask, read where reading it does not change it (umask(2) would, for every thread).
uint32_t processUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    unsigned mask = 0;
    if (std::sscanf(line.c_str(), "Umask: %o", &mask) == 1) return mask;
  }
  return 022;
}

}  // namespace

wPathStatus pathStatus(std::u16string_view path) {
  struct stat status {};
  if (lstat(toUtf8(path).c_str(), &status) != 0) return {};
  wPathStatus result{true, S_ISDIR(status.st_mode), std::nullopt};
  if (S_ISREG(status.st_mode)) result.permissions = status.st_mode & kModeBits;
  return result;
}

// Removing or renaming a file does not depend on its own mode bits.
void setNormalAttributes(std::u16string_view) {}

uint32_t deleteFile(std::u16string_view path) { return unlink(toUtf8(path).c_str()) == 0 ? 0 : lastError(); }

// A symbolic link at the target is not written through: the copy goes to the program folder only.
uint32_t copyFile(std::u16string_view source, std::u16string_view target) {
  const int from = open(toUtf8(source).c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return lastError();
  const int to = open(toUtf8(target).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  uint32_t error = to < 0 ? lastError() : 0;
  for (ssize_t sent = 1; error == 0 && sent > 0;) {
    sent = sendfile(to, from, nullptr, kCopyChunk);
    if (sent < 0) error = lastError();
  }
  if (to >= 0 && close(to) != 0 && error == 0) error = lastError();
  close(from);
  // As CopyFileW does, a copy that failed part of the way leaves nothing behind.
  if (to >= 0 && error != 0) unlink(toUtf8(target).c_str());
  return error;
}

uint32_t moveFile(std::u16string_view source, std::u16string_view target) {
  return rename(toUtf8(source).c_str(), toUtf8(target).c_str()) == 0 ? 0 : lastError();
}

void setPlacedPermissions(std::u16string_view path, const wPathStatus& replaced) {
  const uint32_t permissions = replaced.permissions.value_or(kNewFilePermissions & ~processUmask());
  chmod(toUtf8(path).c_str(), permissions);
}

void makeExecutable(std::u16string_view path) {
  const std::string file = toUtf8(path);
  struct stat status {};
  if (stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  const mode_t readable = status.st_mode & 0444;
  chmod(file.c_str(), (status.st_mode & kModeBits) | (readable >> 2));
}
