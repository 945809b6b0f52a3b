#pragma once
// What applying an update asks of each platform's file system. Every path is relative to
// ModuleDirectory, in native form and normalised (no empty, "." or ".." component). Each operation
// resolves it beneath that folder without following a symbolic link, junction or other reparse point on
// the way: a path that would pass through one is refused with kErrorLinkRefused. Codes are Win32 codes
// (0 = success).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// ERROR_CANT_RESOLVE_FILENAME: the path leads through a link, which the apply phase never follows.
constexpr uint32_t kErrorLinkRefused = 1921;

// A path as GetFileAttributesExW sees it, without following a link at its end.
struct wPathStatus {
  bool exists = false;
  bool directory = false;
  // A symbolic link, junction or other reparse point: replaced or removed itself, never followed.
  bool link = false;
  // A folder on the way is a link: the path is not beneath the program folder and nothing touches it.
  bool throughLink = false;
  // The permission bits of a regular file on POSIX; nothing on Windows, where files carry none.
  std::optional<uint32_t> permissions;
};
wPathStatus pathStatus(std::u16string_view relative);

// Which file a name stands for, so that a staged file can be checked to be still the one verified.
struct wFileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  uint64_t size = 0;
  bool operator==(const wFileIdentity&) const = default;
};
std::optional<wFileIdentity> fileIdentity(std::u16string_view relative);

// Creates the folder and its missing parents.
uint32_t createFolders(std::u16string_view relative);
// Removes a file, a link (not what it points to) or a folder with its whole tree; the walk removes the
// links it meets and never descends into them.
uint32_t removeTree(std::u16string_view relative);
// Removes a folder only when it is empty.
uint32_t removeEmptyFolder(std::u16string_view relative);
// Copies a file to a new file (replacing one of that name) and flushes the copy to the disk.
uint32_t copyFile(std::u16string_view source, std::u16string_view target);
// Renames source over target in one step, without removing the target first: whoever looks sees the
// old file or the new one. Windows, which refuses to replace a running program, gets the target renamed
// aside to its name with "~" and the move repeated; the target is renamed back when that fails too.
uint32_t replaceFile(std::u16string_view source, std::u16string_view target);
// Renames a path to its name with "~" (result ignored; an earlier file of that name is replaced).
void moveAside(std::u16string_view relative);
// Writes a folder's entries through to the disk ("" is ModuleDirectory itself), so that the renames
// and removals done in it survive a power cut.
uint32_t flushFolder(std::u16string_view relative);

// Gives a staged file, before it is put in place, the permission bits of the file it will replace
// (replaced.permissions), or those of a new file (0644 under the process umask) when it replaces none.
void setPlacedPermissions(std::u16string_view staged, const wPathStatus& replaced);
// Lets whoever may read a regular file run it (result ignored).
void makeExecutable(std::u16string_view relative);

// Writes a small file so that a reader finds either its earlier content or the new one whole, even
// after a power cut: under a temporary name, flushed, renamed over the name, the folder flushed.
uint32_t writeFileDurably(std::u16string_view relative, std::string_view bytes);
// The content of a small file; nothing when it is missing, a link or cannot be read.
std::optional<std::string> readSmallFile(std::u16string_view relative);
