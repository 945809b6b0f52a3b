#include <windows.h>

#include <string>
#include <utility>

#include "http/url.h"
#include "share/beneath.h"
#include "support/errors.h"
#include "support/text.h"
#include "support/wide.h"

namespace {

class Handle {
public:
  explicit Handle(HANDLE value) : value_(value) {}
  ~Handle() {
    if (value_ != INVALID_HANDLE_VALUE) CloseHandle(value_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return value_; }
  HANDLE release() { return std::exchange(value_, INVALID_HANDLE_VALUE); }

private:
  HANDLE value_;
};

// The path the system resolved for an open handle, every link and junction on the way followed.
std::u16string finalPath(HANDLE handle) {
  std::u16string path(MAX_PATH, u'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(handle, reinterpret_cast<wchar_t*>(path.data()),
                                                   static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length + 1);
  }
}

bool isBelow(std::u16string_view path, std::u16string_view folder) {
  return path.size() > folder.size() + 1 && equalsIgnoreCase(path.substr(0, folder.size()), folder) &&
         path[folder.size()] == u'\\';
}

}  // namespace

wBeneathFile::~wBeneathFile() { close(); }

// The file itself is opened as a reparse point rather than through one, and where the system resolved
// it must lie below where it resolves the folder: a junction swapped in for a folder on the way leads
// elsewhere and is refused. Only a disk file is served (a pipe or a device in its place is not).
uint32_t wBeneathFile::openBeneath(std::u16string_view folder, std::u16string_view relativePath,
                                   bool letWriters) {
  close();
  if (!isPlainRelativePath(relativePath)) return kErrorAccessDenied;
  const std::u16string folderPath(folder);
  Handle root(CreateFileW(wide(folderPath), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (root.get() == INVALID_HANDLE_VALUE) return GetLastError();
  const std::u16string fullPath = joinPath(folderPath, nativePath(relativePath));
  const DWORD sharing = letWriters ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : FILE_SHARE_READ;
  Handle file(CreateFileW(wide(fullPath), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return GetLastError();
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return kErrorAccessDenied;
  }
  const std::u16string resolvedFolder = finalPath(root.get());
  if (resolvedFolder.empty() || !isBelow(finalPath(file.get()), resolvedFolder)) return kErrorAccessDenied;
  identity_ = {information.dwVolumeSerialNumber,
               (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow,
               (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow,
               (static_cast<uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
                   information.ftLastWriteTime.dwLowDateTime};
  handle_ = file.release();
  path_ = relativePath;
  return 0;
}

void wBeneathFile::close() {
  if (!isOpen()) return;
  path_.clear();
  if (!CloseHandle(std::exchange(handle_, kNoFile))) throwLastError();
}

uint32_t wBeneathFile::flush() { return 0; }

uint64_t wBeneathFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_, &size)) return kUnknownSize;
  return static_cast<uint64_t>(size.QuadPart);
}

// A positioned read on a synchronous handle: the offset travels in the OVERLAPPED record.
wTransferResult wBeneathFile::transfer(uint32_t kind, uint64_t offset, void* buffer, uint32_t length) {
  if (kind != kTransferRead || offset == kCurrentPosition) return {kErrorInvalidParameter, 0};
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  if (!ReadFile(handle_, buffer, length, &done, &position)) {
    const DWORD error = GetLastError();
    return {error == ERROR_HANDLE_EOF ? 0u : static_cast<uint32_t>(error), 0};
  }
  return {0, done};
}
