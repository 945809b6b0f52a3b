/*
 * Holds the platform-neutral file helpers. These are the wFile argument checks in front of the
 * platform transferAt, the std::filesystem wrappers that report Win32 codes instead of throwing,
 * wildcard matching, path joining and the current file time.
 */
#include "support/files.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "support/errors.h"

namespace fs = std::filesystem;

std::u16string ModulePath;
std::u16string ModuleDirectory;
std::u16string TempDirectory;

namespace {
fs::path pathOf(std::u16string_view text) { return fs::path(std::u16string(text)); }
}  // namespace

std::u16string absoluteParent(std::u16string_view path) { return fs::absolute(pathOf(path).parent_path()).u16string(); }

wTransferResult wFile::transfer(uint32_t kind, uint64_t offset, void* buffer, uint32_t length) {
  if (!isOpen()) return {kErrorInvalidHandle, 0};
  if (!buffer) return {kErrorInvalidParameter, 0};
  // A zero length succeeds with nothing transferred before the kind is checked, so a bad kind is
  // thrown only for a non-empty transfer.
  if (length == 0) return {};
  // The invalid kind itself is the thrown value.
  if (kind != kTransferRead && kind != kTransferWrite) throw kind;
  return transferAt(kind, offset, buffer, length);
}

void wFile::unsupported() { throw kUnsupportedFileOperation; }

namespace {

// The error_code overloads can still throw, for example on allocation or path conversion; any such
// exception becomes 1287.
template <typename Operation>
uint32_t withFileSystem(Operation operation) {
  try {
    std::error_code error;
    operation(error);
    return win32FromErrorCode(error);
  } catch (...) {
    return kErrorUnidentified;
  }
}

}  // namespace

uint32_t createDirectories(std::u16string_view path) {
  return withFileSystem([&](std::error_code& error) { fs::create_directories(pathOf(path), error); });
}

// The C++ library on Windows reports a directory that is not empty with the error of its attempt to
// delete it as a file, so the tree is removed whenever a directory with entries could not be.
uint32_t removeAll(std::u16string_view path) {
  return withFileSystem([&](std::error_code& error) {
    const fs::path target = pathOf(path);
    // remove returns false with no error when nothing was there, so a missing path counts as
    // success.
    if (fs::remove(target, error) || !error) return;
    std::error_code probe;
    // A separate probe keeps the first error intact when the path is not a non-empty directory.
    if (fs::is_directory(target, probe) && !fs::is_empty(target, probe)) {
      error.clear();
      fs::remove_all(target, error);
    }
  });
}

bool matchesWildcard(std::u16string_view pattern, std::u16string_view name) {
  // Greedy matching with a single back-track point: the latest "*" and the name position it stands at.
  size_t p = 0, n = 0, star = std::u16string_view::npos, starName = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      starName = n;
    } else if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != std::u16string_view::npos) {
      // Backtrack: the latest star takes one more unit. For example, "a*c" against "abbc" fails at
      // 'b' twice, the star grows to "bb", and 'c' then matches, giving true.
      p = star + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

std::u16string joinPath(std::u16string_view directory, std::u16string_view name) {
  std::u16string path(directory);
  // An empty directory leaves the name unchanged, and "/" counts as a separator already there on
  // Windows too.
  if (!path.empty() && path.back() != u'/' && path.back() != kPathSeparator) path += kPathSeparator;
  path += name;
  return path;
}

std::u16string nativePath(std::u16string_view slashed) {
  std::u16string native(slashed);
  std::replace(native.begin(), native.end(), u'/', kPathSeparator);
  return native;
}

wFileTime fileTimeNow() {
  constexpr int64_t kUnitsFrom1601To1970 = 116444736000000000;
  using Units = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  const auto since1970 = std::chrono::duration_cast<Units>(std::chrono::system_clock::now().time_since_epoch());
  // Adds the 1601–1970 offset to 100 ns units since the epoch. At the Unix epoch itself, the
  // result is exactly that constant.
  return static_cast<wFileTime>(kUnitsFrom1601To1970 + since1970.count());
}
