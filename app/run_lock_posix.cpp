#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/run_lock.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/text.h"

namespace {

// The error of an open that O_NOFOLLOW refused: a link is not ours to lock through.
uint32_t openError(int folder, const char* name) {
  const int error = errno;
  struct stat status {};
  if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) return kErrorAccessDenied;
  return win32FromErrno(error);
}

}  // namespace

std::u16string wRunLock::path() { return joinPath(joinPath(ModuleDirectory, u"_state"), u"lock"); }

wRunLock::wRunLock() {
  const int program = open(toUtf8(ModuleDirectory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (program < 0) {
    error_ = lastError();
    return;
  }
  mkdirat(program, "_state", 0755);
  const int state = openat(program, "_state", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (state < 0) error_ = openError(program, "_state");
  close(program);
  if (state < 0) return;
  // OrxShare, running as a user of its own, reads the verified files listed here, whatever the umask.
  fchmod(state, 0755);
  file_ = openat(state, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file_ < 0) error_ = openError(state, "lock");
  close(state);
  if (file_ < 0) return;
  int locked;
  do {
    locked = flock(file_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) error_ = errno == EWOULDBLOCK ? kErrorLockViolation : lastError();
}

wRunLock::~wRunLock() {
  if (file_ >= 0) close(file_);
}
