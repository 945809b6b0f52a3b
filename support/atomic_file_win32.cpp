/*
 * Writes a file on Windows through a temporary name beside it (the target plus ".tmp" and the
 * process id). The temporary is flushed with FlushFileBuffers and moved over the target with
 * MoveFileExW. Any failure deletes the temporary and returns GetLastError's code.
 */
#include "support/atomic_file.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "support/format.h"
#include "support/wide.h"

namespace {

uint32_t writeAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile takes a DWORD count, so the bytes go in chunks of at most 2^30; a 3 GiB buffer
    // takes three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return GetLastError();
    bytes.remove_prefix(written);
  }
  return 0;
}

}  // namespace

// MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk, which stands in for flushing the
// folder (Windows has no call for that).
uint32_t writeFileAtomically(std::u16string_view path, std::string_view bytes, bool) {
  const std::u16string target(path);
  const std::u16string temporary = formatText(u"{}.tmp{}", target, GetCurrentProcessId());
  // Share mode 0 keeps any other handle from opening the temporary while it is written.
  const HANDLE file = CreateFileW(wide(temporary), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  uint32_t error = writeAll(file, bytes);
  if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
  if (!CloseHandle(file) && error == 0) error = GetLastError();
  if (error == 0 && !MoveFileExW(wide(temporary), wide(target), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
  }
  if (error != 0) DeleteFileW(wide(temporary));
  return error;
}
