/*
 * Gives the program's Windows-shaped file layer a POSIX body: CreateFileW-style opens become
 * open(2) flags, stat and statx results become directory entries with 100-nanosecond file times
 * counted from 1601, and errno values become Win32 error codes. A wFile owns one descriptor from a
 * successful open until close or destruction. Tree listings walk folders by descriptor without
 * following symbolic links.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "support/errors.h"
#include "support/files.h"
#include "support/text.h"

namespace {

constexpr int64_t kUnixEpochFileTime = 116444736000000000;  // 1970-01-01 in 100 ns units since 1601
constexpr int64_t kFileTimeUnitsPerSecond = 10000000;

constexpr int64_t kUnixEpochSeconds = kUnixEpochFileTime / kFileTimeUnitsPerSecond;
// The largest file time Windows accepts (in the year 30828); a file system such as tmpfs holds later
// times, which would overflow the conversion.
constexpr wFileTime kLastFileTime = INT64_MAX;
// Latest second that converts without overflow: (kLastWholeSecond + kUnixEpochSeconds) *
// kFileTimeUnitsPerSecond stays a full second's units below INT64_MAX, which leaves room for the
// added nanoseconds / 100.
constexpr int64_t kLastWholeSecond = INT64_MAX / kFileTimeUnitsPerSecond - kUnixEpochSeconds - 1;

wFileTime fileTimeFrom(const statx_timestamp& time) { return ::fileTimeFrom(time.tv_sec, time.tv_nsec); }

// C++ division truncates toward zero, so times before the Unix epoch need the borrow below to keep
// nanoseconds in 0..999999999. Example: units -5 gives seconds 0 and remainder -5, which becomes
// seconds -1 and 999999500 ns.
timespec timespecFrom(wFileTime time) {
  const int64_t units = static_cast<int64_t>(time) - kUnixEpochFileTime;
  int64_t seconds = units / kFileTimeUnitsPerSecond;
  int64_t remainder = units % kFileTimeUnitsPerSecond;
  if (remainder < 0) {
    --seconds;
    remainder += kFileTimeUnitsPerSecond;
  }
  return {static_cast<time_t>(seconds), static_cast<long>(remainder * 100)};
}

// CreateFileW's creation dispositions as open(2) flags; -1 for an unknown disposition.
int dispositionFlags(uint32_t disposition) {
  switch (disposition) {
    case kCreateNew:
      return O_CREAT | O_EXCL;
    case kCreateAlways:
      return O_CREAT | O_TRUNC;
    case kOpenExisting:
      return 0;
    case kOpenAlways:
      return O_CREAT;
    case kTruncateExisting:
      return O_TRUNC;
    default:
      return -1;
  }
}

int accessFlags(bool wantRead, bool wantWrite) {
  if (wantWrite) return wantRead ? O_RDWR : O_WRONLY;
  return O_RDONLY;
}

// The codes CreateFileW gives where errno alone says less: an existing file for CREATE_NEW, a missing
// folder when the file was to be created.
uint32_t openError(int error, int flags) {
  if (error == EEXIST) return kErrorFileExists;
  // A missing file without O_CREAT keeps the generic errno mapping.
  if (error == ENOENT && (flags & O_CREAT)) return kErrorPathNotFound;
  return win32FromErrno(error);
}

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};

// Returns nothing when neither statx call succeeds, and the caller then drops the name. A folder
// gets only the directory attribute and no size; a file is read-only exactly when the owner write
// bit is clear.
std::optional<wDirectoryEntry> describe(DIR* directory, const char* name) {
  struct statx status {};
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_BTIME;
  // A link is described by its target, a dangling one by itself.
  if (statx(dirfd(directory), name, 0, mask, &status) != 0 &&
      statx(dirfd(directory), name, AT_SYMLINK_NOFOLLOW, mask, &status) != 0) {
    return std::nullopt;
  }
  wDirectoryEntry entry;
  if (S_ISDIR(status.stx_mode)) {
    entry.attributes = kAttributeDirectory;
  } else {
    entry.attributes = (status.stx_mode & S_IWUSR) ? kAttributeNormal : kAttributeReadOnly;
    entry.size = status.stx_size;
  }
  entry.lastWriteTime = fileTimeFrom(status.stx_mtime);
  entry.lastAccessTime = fileTimeFrom(status.stx_atime);
  // stx_mask tells whether the file system filled in a birth time; without one, creation time
  // equals the last write time.
  entry.creationTime = (status.stx_mask & STATX_BTIME) ? fileTimeFrom(status.stx_btime) : entry.lastWriteTime;
  entry.name = fromUtf8(name);
  return entry;
}

}  // namespace

// Times before 1601 read as 0 and times past the last file time as the last file time.
wFileTime fileTimeFrom(int64_t seconds, int64_t nanoseconds) {
  // Example: seconds 0 and nanoseconds 500 give 11644473600 * 10000000 + 5, which is five units
  // past kUnixEpochFileTime.
  if (seconds < -kUnixEpochSeconds) return 0;
  if (seconds > kLastWholeSecond) return kLastFileTime;
  return static_cast<wFileTime>((seconds + kUnixEpochSeconds) * kFileTimeUnitsPerSecond + nanoseconds / 100);
}

// readlink neither null-terminates nor reports truncation, so a result that fills the whole buffer
// may be cut short; the buffer doubles from 256 until the link fits with room to spare.
std::u16string executablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) throwLastError();
    if (static_cast<size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<size_t>(length));
      return fromUtf8(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::u16string systemTempDirectory() {
  const char* configured = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; the trailing slash lets callers append a file
  // name.
  std::u16string directory = fromUtf8(configured && *configured ? configured : "/tmp");
  if (directory.back() != u'/') directory += u'/';
  return directory;
}

wFile::~wFile() { close(); }

// The handle and path are reset before ::close, so a close that fails and throws still leaves the
// object closed.
void wFile::close() {
  if (!isOpen()) return;
  const int handle = std::exchange(handle_, kNoFile);
  path_.clear();
  if (::close(handle) != 0) throwLastError();
}

uint32_t wFile::flush() { return fsync(handle_) == 0 ? 0 : lastError(); }

std::u16string wFile::path() const { return path_; }

wNativeFile wFile::nativeHandle() const { return handle_; }

uint64_t wFile::size() const {
  struct stat status {};
  if (fstat(handle_, &status) != 0) return kUnknownSize;
  return static_cast<uint64_t>(status.st_size);
}

// Seeks unless offset is kCurrentPosition, then does one read or write, retried on EINTR; the
// count may be less than length, and an error reports 0 bytes.
wTransferResult wFile::transferAt(uint32_t kind, uint64_t offset, void* buffer, uint32_t length) {
  if (offset != kCurrentPosition && lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) return {lastError(), 0};
  ssize_t done;
  do {
    done = kind == kTransferRead ? read(handle_, buffer, length) : write(handle_, buffer, length);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return {lastError(), 0};
  return {0, static_cast<uint32_t>(done)};
}

bool wFile::isOpen() const { return handle_ != kNoFile; }

// Sharing modes and flags-and-attributes have no open(2) counterpart and are ignored. Example:
// read, write and kOpenAlways give O_RDWR | O_CREAT | O_CLOEXEC. The old file is closed only after
// the new one has opened, so a failed open keeps it.
uint32_t wFile::open(std::u16string_view name, bool wantRead, bool wantWrite, bool, bool, bool,
                     uint32_t creationDisposition, uint32_t) {
  const int disposition = dispositionFlags(creationDisposition);
  // Truncating needs write access, as CreateFileW demands; open(2) would truncate a read-only handle.
  if (disposition < 0 || (creationDisposition == kTruncateExisting && !wantWrite)) return kErrorInvalidParameter;
  const int flags = accessFlags(wantRead, wantWrite) | disposition | O_CLOEXEC;
  const int handle = ::open(toUtf8(name).c_str(), flags, 0666);
  if (handle < 0) return openError(errno, flags);
  // CreateFileW refuses a directory unless asked for backup semantics.
  struct stat status {};
  if (fstat(handle, &status) == 0 && S_ISDIR(status.st_mode)) {
    ::close(handle);
    return kErrorAccessDenied;
  }
  close();
  handle_ = handle;
  path_ = name;
  return 0;
}

// The wildcard is matched here against each name; an unreadable directory gives an empty list.
std::vector<wDirectoryEntry> listModuleDirectory(std::u16string_view pattern) {
  std::vector<wDirectoryEntry> entries;
  std::unique_ptr<DIR, DirectoryCloser> directory(opendir(toUtf8(ModuleDirectory).c_str()));
  if (!directory) return entries;
  while (const dirent* found = readdir(directory.get())) {
    const std::string_view name = found->d_name;
    if (name == "." || name == ".." || !matchesWildcard(pattern, fromUtf8(name))) continue;
    if (auto entry = describe(directory.get(), found->d_name)) entries.push_back(std::move(*entry));
  }
  return entries;
}

void clearZoneIdentifiers() {}

std::optional<wFileTime> lastWriteTime(std::u16string_view path) {
  struct stat status {};
  if (stat(toUtf8(path).c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return std::nullopt;
  return fileTimeFrom(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
}

// Starts writeback of the whole file (length 0 reaches the end) without waiting; the result is
// ignored, so durability still needs flush.
void startWriteBack(wFile& file) { sync_file_range(file.nativeHandle(), 0, 0, SYNC_FILE_RANGE_WRITE); }

// UTIME_OMIT leaves the access time as it is; only the modification time changes.
uint32_t setLastWriteTime(wFile& file, wFileTime time) {
  if (time > static_cast<wFileTime>(INT64_MAX)) return kErrorInvalidParameter;
  const timespec times[2] = {{0, UTIME_OMIT}, timespecFrom(time)};
  return futimens(file.nativeHandle(), times) == 0 ? 0 : lastError();
}

std::optional<uint64_t> fileSizeOf(std::u16string_view path) {
  struct stat status {};
  if (stat(toUtf8(path).c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(status.st_size);
}

namespace {

// Lists the folder open as `folder` (relative path prefix, ending in "/" unless empty) into files.
void listFolder(int folder, const std::u16string& prefix, const std::function<bool(std::u16string_view)>& skip,
                std::vector<wTreeFile>& files,
                std::vector<std::u16string>* folders) {
  // Owns the descriptor folder: the DIR closes it once fdopendir succeeds, and it is closed here
  // if fdopendir fails.
  std::unique_ptr<DIR, DirectoryCloser> directory(fdopendir(folder));
  if (!directory) {
    close(folder);
    return;
  }
  // A folder is recorded before its contents and without the trailing slash: prefix a/b/ records
  // a/b, and the root records the empty string.
  if (folders) folders->push_back(prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1));
  while (const dirent* found = readdir(directory.get())) {
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    const std::u16string relative = prefix + fromUtf8(name);
    if (skip(relative)) continue;
    struct stat status {};
    // Because links are not followed, a symbolic link is neither a regular file nor a folder, so
    // links are left out; so is an entry that has gone since readdir.
    if (fstatat(dirfd(directory.get()), found->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(status.st_mode)) {
      files.push_back({relative, static_cast<uint64_t>(status.st_size),
                       ::fileTimeFrom(status.st_mtim.tv_sec, status.st_mtim.tv_nsec)});
    } else if (S_ISDIR(status.st_mode)) {
      const int inner = openat(dirfd(directory.get()), found->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner >= 0) listFolder(inner, relative + u"/", skip, files, folders);
    }
  }
}

}  // namespace

std::vector<wTreeFile> listFiles(std::u16string_view root, const std::function<bool(std::u16string_view)>& skip,
                                 std::vector<std::u16string>* folders) {
  std::vector<wTreeFile> files;
  const int folder = open(toUtf8(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) listFolder(folder, u"", skip, files, folders);
  return files;
}
