/*
 * Implements the same file layer directly on Win32: file times are FILETIME's two 32-bit halves
 * joined into one 64-bit value, and find data becomes directory entries with its attributes passed
 * through unchanged. A wFile owns one HANDLE from a successful CreateFileW until close or
 * destruction. Tree listings run one find search per folder and recurse into subfolders, skipping
 * reparse points.
 */
#include <windows.h>

#include <utility>

#include "support/errors.h"
#include "support/files.h"
#include "support/wide.h"

namespace {

using GetTempPath2Call = DWORD(WINAPI*)(DWORD length, LPWSTR buffer);

wFileTime fileTimeFrom(const FILETIME& time) {
  return (static_cast<wFileTime>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Splits the value back into its low and high 32-bit halves, the inverse of fileTimeFrom above.
FILETIME fileTimeTo(wFileTime time) { return {static_cast<DWORD>(time & 0xFFFFFFFF), static_cast<DWORD>(time >> 32)}; }

wDirectoryEntry entryFrom(const WIN32_FIND_DATAW& found) {
  wDirectoryEntry entry;
  entry.attributes = found.dwFileAttributes;
  entry.creationTime = fileTimeFrom(found.ftCreationTime);
  entry.lastAccessTime = fileTimeFrom(found.ftLastAccessTime);
  entry.lastWriteTime = fileTimeFrom(found.ftLastWriteTime);
  entry.name = fromWide(found.cFileName);
  entry.size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
  return entry;
}

}  // namespace

// GetModuleFileNameW returns the full buffer size when it had to truncate, so only a length below
// the size is complete; otherwise the buffer doubles from 256 and the call repeats. A length of 0
// throws.
std::u16string executablePath() {
  std::u16string buffer(256, u'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer.data()), static_cast<DWORD>(buffer.size()));
    if (length == 0) throwLastError();
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// GetTempPath2W is looked up at run time, and GetTempPathW is used when kernel32 does not export
// it. The returned length sizes the result, so a failed call, which returns 0, gives an empty
// string.
std::u16string systemTempDirectory() {
  const auto getTempPath2 = reinterpret_cast<GetTempPath2Call>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = getTempPath2 ? getTempPath2(MAX_PATH + 1, buffer) : GetTempPathW(MAX_PATH + 1, buffer);
  return std::u16string(fromWide(buffer, length));
}

wFile::~wFile() { close(); }

// As on POSIX, the handle is cleared before CloseHandle, so a failed close still leaves the object
// closed.
void wFile::close() {
  if (!isOpen()) return;
  HANDLE handle = std::exchange(handle_, kNoFile);
  path_.clear();
  if (!CloseHandle(handle)) throwLastError();
}

uint32_t wFile::flush() { return FlushFileBuffers(handle_) ? 0 : GetLastError(); }

std::u16string wFile::path() const { return path_; }

wNativeFile wFile::nativeHandle() const { return handle_; }

uint64_t wFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_, &size)) return kUnknownSize;
  return static_cast<uint64_t>(size.QuadPart);
}

// Nothing is retried here, and the byte count is returned next to the error code even when
// ReadFile or WriteFile fails.
wTransferResult wFile::transferAt(uint32_t kind, uint64_t offset, void* buffer, uint32_t length) {
  if (offset != kCurrentPosition) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN)) return {GetLastError(), 0};
  }
  DWORD done = 0;
  const BOOL succeeded = kind == kTransferRead ? ReadFile(handle_, buffer, length, &done, nullptr)
                                               : WriteFile(handle_, buffer, length, &done, nullptr);
  return {succeeded ? 0 : static_cast<uint32_t>(GetLastError()), done};
}

bool wFile::isOpen() const { return handle_ != kNoFile; }

// The arguments go straight to CreateFileW; the previous file is closed only after the new handle
// is valid, so a failed open leaves it open and returns the last-error code.
uint32_t wFile::open(std::u16string_view name, bool wantRead, bool wantWrite, bool shareRead, bool shareWrite,
                     bool shareDelete, uint32_t creationDisposition, uint32_t flagsAndAttributes) {
  const DWORD access = (wantRead ? GENERIC_READ : 0) | (wantWrite ? GENERIC_WRITE : 0);
  const DWORD share =
      (shareRead ? FILE_SHARE_READ : 0) | (shareWrite ? FILE_SHARE_WRITE : 0) | (shareDelete ? FILE_SHARE_DELETE : 0);
  const std::u16string path(name);
  HANDLE handle = CreateFileW(wide(path), access, share, nullptr, creationDisposition, flagsAndAttributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  close();
  handle_ = handle;
  path_ = path;
  return 0;
}

// FindFirstFileW matches the pattern inside the module directory; no match or a missing directory
// gives an empty list.
std::vector<wDirectoryEntry> listModuleDirectory(std::u16string_view pattern) {
  std::vector<wDirectoryEntry> entries;
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(wide(joinPath(ModuleDirectory, pattern)), &found);
  if (find == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::u16string_view name = fromWide(found.cFileName);
    if (name != u"." && name != u"..") entries.push_back(entryFrom(found));
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return entries;
}

// Deletes the Zone.Identifier alternate data stream of every module-directory entry; failures,
// such as an entry without that stream, are ignored.
void clearZoneIdentifiers() {
  for (const wDirectoryEntry& entry : listModuleDirectory(u"*")) {
    DeleteFileW(wide(joinPath(ModuleDirectory, entry.name + u":Zone.Identifier")));
  }
}

std::optional<wFileTime> lastWriteTime(std::u16string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide(std::u16string(path)), GetFileExInfoStandard, &data)) return std::nullopt;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
  return fileTimeFrom(data.ftLastWriteTime);
}

// No-op; nothing here starts writeback early.
void startWriteBack(wFile&) {}

uint32_t setLastWriteTime(wFile& file, wFileTime time) {
  const FILETIME lastWrite = fileTimeTo(time);
  return SetFileTime(file.nativeHandle(), nullptr, nullptr, &lastWrite) ? 0 : GetLastError();
}

std::optional<uint64_t> fileSizeOf(std::u16string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide(std::u16string(path)), GetFileExInfoStandard, &data)) return std::nullopt;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

namespace {

void listFolder(const std::u16string& folder, const std::u16string& prefix,
                const std::function<bool(std::u16string_view)>& skip, std::vector<wTreeFile>& files,
                std::vector<std::u16string>* folders) {
  WIN32_FIND_DATAW found{};
  // FindExInfoBasic leaves out short names, and FIND_FIRST_EX_LARGE_FETCH asks for bigger batches.
  // A folder that cannot be searched is neither recorded nor listed.
  HANDLE search = FindFirstFileExW(wide(joinPath(folder, u"*")), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return;
  if (folders) folders->push_back(prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1));
  do {
    const wDirectoryEntry entry = entryFrom(found);
    // A continue inside a do-while still goes to the condition, so FindNextFileW moves past
    // skipped entries.
    if (entry.name == u"." || entry.name == u"..") continue;
    const std::u16string relative = prefix + entry.name;
    // Reparse points, such as symbolic links and junctions, are neither listed nor entered, which
    // matches the POSIX walk that does not follow links.
    if (skip(relative) || (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      listFolder(joinPath(folder, entry.name), relative + u"/", skip, files, folders);
    } else {
      files.push_back({relative, entry.size, entry.lastWriteTime});
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

std::vector<wTreeFile> listFiles(std::u16string_view root, const std::function<bool(std::u16string_view)>& skip,
                                 std::vector<std::u16string>* folders) {
  std::vector<wTreeFile> files;
  listFolder(std::u16string(root), u"", skip, files, folders);
  return files;
}
