#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "share/beneath.h"
#include "support/errors.h"
#include "support/text.h"

namespace {

// ELOOP is what O_NOFOLLOW gives for a link; ENOTDIR comes from a part of the way that is no folder.
uint32_t openError(int error) {
  if (error == ENOTDIR) return kErrorPathNotFound;
  if (error == ELOOP || error == ENXIO) return kErrorAccessDenied;
  return win32FromErrno(error);
}

class Descriptor {
public:
  explicit Descriptor(int value) : value_(value) {}
  ~Descriptor() {
    if (value_ >= 0) ::close(value_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return value_; }
  int release() { return std::exchange(value_, -1); }
  void reset(int value) {
    if (value_ >= 0) ::close(value_);
    value_ = value;
  }

private:
  int value_;
};

}  // namespace

wBeneathFile::~wBeneathFile() { close(); }

// Every folder on the way is opened from the one before it with O_NOFOLLOW, so a link swapped in for
// any of them is refused instead of followed; O_NONBLOCK keeps a FIFO put in the file's place from
// holding the thread, and the type check then refuses it.
uint32_t wBeneathFile::openBeneath(std::u16string_view folder, std::u16string_view relativePath, bool) {
  close();
  if (!isPlainRelativePath(relativePath)) return kErrorAccessDenied;
  Descriptor current(::open(toUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return openError(errno);
  const std::vector<std::u16string_view> parts = split(relativePath, u"/", false, false);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = openat(current.get(), toUtf8(parts[i]).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return openError(errno);
    current.reset(next);
  }
  Descriptor file(openat(current.get(), toUtf8(parts.back()).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return openError(errno);
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return openError(errno);
  if (!S_ISREG(status.st_mode)) return kErrorAccessDenied;
  identity_ = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
               static_cast<uint64_t>(status.st_size), fileTimeFrom(status.st_mtim.tv_sec, status.st_mtim.tv_nsec)};
  handle_ = file.release();
  path_ = relativePath;
  return 0;
}

void wBeneathFile::close() {
  if (!isOpen()) return;
  path_.clear();
  if (::close(std::exchange(handle_, kNoFile)) != 0) throwLastError();
}

uint32_t wBeneathFile::flush() { return 0; }

uint64_t wBeneathFile::size() const {
  struct stat status {};
  if (fstat(handle_, &status) != 0) return kUnknownSize;
  return static_cast<uint64_t>(status.st_size);
}

wTransferResult wBeneathFile::transfer(uint32_t kind, uint64_t offset, void* buffer, uint32_t length) {
  if (kind != kTransferRead || offset == kCurrentPosition) return {kErrorInvalidParameter, 0};
  ssize_t done;
  do {
    done = pread(handle_, buffer, length, static_cast<off_t>(offset));
  } while (done < 0 && errno == EINTR);
  if (done < 0) return {lastError(), 0};
  return {0, static_cast<uint32_t>(done)};
}
