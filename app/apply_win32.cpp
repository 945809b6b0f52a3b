// The file operations of applying an update on Windows. Before a path is used, every folder on its way
// from the program folder is checked not to be a reparse point (a symbolic link or a junction), and
// trees are walked by this file itself, removing reparse points as entries instead of entering them.
#include <windows.h>

#include <string>
#include <vector>

#include "app/apply_native.h"
#include "support/files.h"
#include "support/text.h"
#include "support/wide.h"

namespace {

// REPLACE_EXISTING lets a rename overwrite its target; WRITE_THROUGH makes MoveFileExW return only
// once the move is on the disk, which replaceFile and writeFileDurably rely on.
constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

// Every relative path the public functions take is resolved beneath ModuleDirectory.
std::u16string fullPath(std::u16string_view relative) { return joinPath(ModuleDirectory, relative); }

// 0 when no folder between the program folder and the path's own name is a reparse point; a folder
// missing on the way ends the check, since nothing below it can be one.
uint32_t checkFolders(std::u16string_view relative) {
  std::u16string path = ModuleDirectory;
  const auto components = split(relative, u"\\", false, true);
  // The last component is left out, so the path's own name is never checked here; createFolders
  // and flushFolder append an "x" component to have every component of their folder checked.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    // A ".." component is refused before it is joined, since it would lead above ModuleDirectory.
    if (components[i] == u"..") return ERROR_ACCESS_DENIED;
    path = joinPath(path, components[i]);
    const DWORD attributes = GetFileAttributesW(wide(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return kErrorLinkRefused;
  }
  return 0;
}

// Removes the entry and everything beneath it, depth first, and carries on past failures; the
// result is the first nonzero error met, 0 only when every removal succeeded.
uint32_t removeEntry(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
  // DeleteFileW and RemoveDirectoryW fail on a read-only entry, so its attributes are cleared
  // first; a failure here is ignored and shows up at the removal.
  SetFileAttributesW(wide(path), FILE_ATTRIBUTE_NORMAL);
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Only a real folder is entered; a folder that is a reparse point takes the branch below.
  if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    uint32_t firstError = 0;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(wide(joinPath(path, u"*")), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::u16string_view name = fromWide(found.cFileName);
        if (name == u"." || name == u"..") continue;
        const uint32_t error = removeEntry(joinPath(path, name));
        // Keeps the first child error, so a later success cannot hide it.
        if (firstError == 0) firstError = error;
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    // The folder cannot go while a child remains; its own error counts only when no child error
    // came first.
    if (!RemoveDirectoryW(wide(path)) && firstError == 0) firstError = GetLastError();
    return firstError;
  }
  // A junction or a folder link is removed as the folder entry it is, never entered.
  const BOOL removed = folder ? RemoveDirectoryW(wide(path)) : DeleteFileW(wide(path));
  return removed ? 0 : GetLastError();
}

uint32_t move(const std::u16string& source, const std::u16string& target) {
  return MoveFileExW(wide(source), wide(target), kMoveFlags) ? 0 : GetLastError();
}

// Takes ownership of the handle and closes it. An invalid handle returns the error CreateFileW
// left, so callers pass CreateFileW's result straight in.
uint32_t flushHandle(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  const uint32_t error = FlushFileBuffers(handle) ? 0 : GetLastError();
  CloseHandle(handle);
  return error;
}

}  // namespace

// A link on the way gives only throughLink; a missing path or a failed query gives the default
// status, with exists false; link tells whether the final name is itself a reparse point.
wPathStatus pathStatus(std::u16string_view relative) {
  if (checkFolders(relative) == kErrorLinkRefused) return {.throughLink = true};
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide(fullPath(relative)), GetFileExInfoStandard, &data)) return {};
  return {.exists = true,
          .directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
          .link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
}

// Opening with access 0 and FILE_FLAG_OPEN_REPARSE_POINT queries the name itself, not a link's
// target, and needs no read rights; folders and reparse points give nullopt.
std::optional<wFileIdentity> fileIdentity(std::u16string_view relative) {
  if (checkFolders(relative) != 0) return std::nullopt;
  HANDLE file = CreateFileW(wide(fullPath(relative)), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  const BOOL known = GetFileInformationByHandle(file, &information);
  CloseHandle(file);
  if (!known || (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return std::nullopt;
  }
  // Each 64-bit value is joined from its halves: a high word of 1 and a low word of 2 give
  // 0x100000002.
  return wFileIdentity{information.dwVolumeSerialNumber,
                       (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow,
                       (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow};
}

uint32_t createFolders(std::u16string_view relative) {
  // The added "x" puts every component of relative through the check, so a folder that is already
  // a link is refused too.
  const uint32_t refused = checkFolders(joinPath(relative, u"x"));
  if (refused != 0) return refused;
  return createDirectories(fullPath(relative));
}

uint32_t removeTree(std::u16string_view relative) {
  if (const uint32_t refused = checkFolders(relative)) return refused;
  // The final name is not checked, so a link there is removed as an entry by removeEntry and is
  // not followed.
  return removeEntry(fullPath(relative));
}

uint32_t removeEmptyFolder(std::u16string_view relative) {
  if (const uint32_t refused = checkFolders(relative)) return refused;
  const std::u16string path = fullPath(relative);
  const DWORD attributes = GetFileAttributesW(wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
  // Unlike removeTree, a link at the name is refused, not removed.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return kErrorLinkRefused;
  return RemoveDirectoryW(wide(path)) ? 0 : GetLastError();
}

uint32_t copyFile(std::u16string_view source, std::u16string_view target) {
  if (checkFolders(source) != 0 || checkFolders(target) != 0) return kErrorLinkRefused;
  const std::u16string to = fullPath(target);
  // CopyFileW is called with fail-if-exists set, so any old target is deleted first; this
  // deletion's failure, such as a missing target, is ignored.
  DeleteFileW(wide(to));
  if (!CopyFileW(wide(fullPath(source)), wide(to), TRUE)) return GetLastError();
  // The copy is reopened unshared for writing so its data can be flushed; if the flush fails, the
  // copy is deleted.
  const uint32_t error = flushHandle(CreateFileW(wide(to), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (error != 0) DeleteFileW(wide(to));
  return error;
}

uint32_t replaceFile(std::u16string_view source, std::u16string_view target) {
  if (checkFolders(source) != 0 || checkFolders(target) != 0) return kErrorLinkRefused;
  // The aside name "~" matches the one moveAside uses.
  const std::u16string from = fullPath(source), to = fullPath(target), aside = to + u"~";
  const uint32_t error = move(from, to);
  // Only access-denied and sharing violations, as a running or open file gives, try the
  // rename-aside route; success and every other error return here.
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return error;
  // A running program cannot be replaced or deleted, but it can be renamed.
  if (move(to, aside) != 0) return error;
  const uint32_t again = move(from, to);
  // If the second move fails, the old file is renamed back so the target keeps its old content;
  // this restore's result is ignored.
  if (again != 0) move(aside, to);
  return again;
}

void moveAside(std::u16string_view relative) {
  if (checkFolders(relative) != 0) return;
  // Failures, and a link on the way, are ignored.
  move(fullPath(relative), fullPath(relative) + u"~");
}

// Renames were written through (MOVEFILE_WRITE_THROUGH); the folder is flushed as well where the file
// system allows it.
uint32_t flushFolder(std::u16string_view relative) {
  if (const uint32_t refused = checkFolders(joinPath(relative, u"x"))) return refused;
  // An empty relative opens the program folder itself; CreateFileW opens a folder only with
  // FILE_FLAG_BACKUP_SEMANTICS, and flushHandle closes it.
  return flushHandle(CreateFileW(wide(relative.empty() ? ModuleDirectory : fullPath(relative)), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Files carry no permission bits here: a placed file keeps the attributes it was staged with.
void setPlacedPermissions(std::u16string_view, const wPathStatus&) {}

void makeExecutable(std::u16string_view) {}

// The bytes go to path + ".tmp", are flushed, and then the file is renamed over path with
// write-through, so path holds either its old content or all of the new. On any failure the
// temporary is deleted and path is left as it was.
uint32_t writeFileDurably(std::u16string_view relative, std::string_view bytes) {
  if (const uint32_t refused = checkFolders(relative)) return refused;
  const std::u16string path = fullPath(relative), temporary = path + u".tmp";
  HANDLE file = CreateFileW(wide(temporary), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  // The size is cast to DWORD, so bytes must stay under 4 GiB.
  uint32_t error = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                           written == bytes.size()
                       ? 0
                       : GetLastError();
  // The flush runs even after a failed write, but its error is kept only when no earlier error
  // came.
  if (!FlushFileBuffers(file) && error == 0) error = GetLastError();
  CloseHandle(file);
  if (error == 0) error = move(temporary, path);
  if (error != 0) DeleteFileW(wide(temporary));
  return error;
}

// Reads 64 KiB blocks until ReadFile returns 0 bytes at the end; a read error returns nullopt,
// never part of the content. Only read sharing is allowed, so a file open for writing elsewhere
// fails to open.
std::optional<std::string> readSmallFile(std::u16string_view relative) {
  if (checkFolders(relative) != 0) return std::nullopt;
  HANDLE file = CreateFileW(wide(fullPath(relative)), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string content;
  char block[65536];
  DWORD got = 0;
  bool failed = false;
  while (!(failed = !ReadFile(file, block, sizeof block, &got, nullptr)) && got > 0) content.append(block, got);
  CloseHandle(file);
  if (failed) return std::nullopt;
  return content;
}
