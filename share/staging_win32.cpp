#include <windows.h>

#include "share/staging.h"
#include "support/text.h"
#include "support/wide.h"

namespace {

constexpr DWORD kNotRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

bool isPlainFolder(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

// A junction in the staging folder's place lists nothing; one swapped in after the check can only
// make names appear, and every file served is opened beneath the folder again.
std::vector<wStagingEntry> listStagingFolder(std::u16string_view folder) {
  std::vector<wStagingEntry> entries;
  const std::u16string staging = joinPath(folder, kStagingFolder);
  if (!isPlainFolder(staging)) return entries;
  WIN32_FIND_DATAW found{};
  const HANDLE listing = FindFirstFileExW(wide(joinPath(staging, u"*")), FindExInfoBasic, &found,
                                          FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (listing == INVALID_HANDLE_VALUE) return entries;
  do {
    if ((found.dwFileAttributes & kNotRegular) != 0) continue;
    entries.push_back({std::u16string(reinterpret_cast<const char16_t*>(found.cFileName)),
                       (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow,
                       (static_cast<uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
                           found.ftLastWriteTime.dwLowDateTime});
  } while (FindNextFileW(listing, &found));
  FindClose(listing);
  return entries;
}

// A file deleted while open keeps its name until the last handle closes, with a delete pending.
bool wGrowingFile::isDeleted() const {
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(nativeHandle(), FileStandardInfo, &standard, sizeof standard)) return true;
  return standard.DeletePending || standard.NumberOfLinks == 0;
}
