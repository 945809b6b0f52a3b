// The file operations of applying an update on Windows: the attribute, delete, copy and move calls.
#include <windows.h>

#include <string>

#include "app/apply_native.h"
#include "support/wide.h"

wPathStatus pathStatus(std::u16string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide(std::u16string(path)), GetFileExInfoStandard, &data)) return {};
  return {true, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, std::nullopt};
}

void setNormalAttributes(std::u16string_view path) {
  SetFileAttributesW(wide(std::u16string(path)), FILE_ATTRIBUTE_NORMAL);
}

uint32_t deleteFile(std::u16string_view path) {
  return DeleteFileW(wide(std::u16string(path))) ? 0 : GetLastError();
}

uint32_t copyFile(std::u16string_view source, std::u16string_view target) {
  return CopyFileW(wide(std::u16string(source)), wide(std::u16string(target)), FALSE) ? 0 : GetLastError();
}

uint32_t moveFile(std::u16string_view source, std::u16string_view target) {
  return MoveFileExW(wide(std::u16string(source)), wide(std::u16string(target)),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : GetLastError();
}

// Files carry no permission bits here: a placed file keeps the attributes it was copied or moved with.
void setPlacedPermissions(std::u16string_view, const wPathStatus&) {}

void makeExecutable(std::u16string_view) {}
