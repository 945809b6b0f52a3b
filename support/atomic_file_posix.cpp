/*
 * Writes a file on POSIX through a temporary name beside it (the target plus ".tmp" and the
 * process id). The temporary is synced, renamed over the target, and then the folder is synced. A
 * failure before or at the rename deletes the temporary and returns the code from lastError.
 */
#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "support/errors.h"
#include "support/text.h"

namespace {

uint32_t writeAll(int file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A write that returns zero with no error would loop forever, so it ends with
    // kErrorUnidentified.
    if (written <= 0) return written < 0 ? lastError() : kErrorUnidentified;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

// The rename is durable only once the folder that holds the name is flushed.
uint32_t flushFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // E.g. "state" gives ".", "/state" gives "/" and "/var/x/state" gives "/var/x".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) return lastError();
  const uint32_t error = ::fsync(handle) == 0 ? 0 : lastError();
  ::close(handle);
  return error;
}

}  // namespace

uint32_t writeFileAtomically(std::u16string_view path, std::string_view bytes, bool readableByAll) {
  const std::string target = toUtf8(path);
  const std::string temporary = target + ".tmp" + std::to_string(::getpid());
  const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) return lastError();
  // The mode given to open is narrowed by the umask; fchmod sets 0644 as written.
  uint32_t error = readableByAll && ::fchmod(file, 0644) != 0 ? lastError() : 0;
  if (error == 0) error = writeAll(file, bytes);
  if (error == 0 && ::fsync(file) != 0) error = lastError();
  // A failed close can report a delayed write error, so it counts unless an earlier step already
  // failed.
  if (::close(file) != 0 && error == 0) error = lastError();
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = lastError();
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  return flushFolderOf(target);
}
