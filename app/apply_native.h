#pragma once
// What applying an update asks of each platform's file system. Codes are Win32 codes (0 = success).
#include <cstdint>
#include <optional>
#include <string_view>

// A path as GetFileAttributesExW sees it. A symbolic link counts as a file: it is removed, never
// followed.
struct wPathStatus {
  bool exists = false;
  bool directory = false;
  // The permission bits of a regular file on POSIX; nothing on Windows, where files carry none.
  std::optional<uint32_t> permissions;
};
wPathStatus pathStatus(std::u16string_view path);

// Clears the read-only and other attributes before a removal (result ignored).
void setNormalAttributes(std::u16string_view path);
uint32_t deleteFile(std::u16string_view path);
// Copies over an existing file.
uint32_t copyFile(std::u16string_view source, std::u16string_view target);
// Renames within one volume, replacing an existing file.
uint32_t moveFile(std::u16string_view source, std::u16string_view target);

// Gives a file just put in place the permission bits of the file it replaced (replaced.permissions),
// or those of a new file (0644 under the process umask) when it replaced none.
void setPlacedPermissions(std::u16string_view path, const wPathStatus& replaced);
// Lets whoever may read a regular file run it (result ignored).
void makeExecutable(std::u16string_view path);
