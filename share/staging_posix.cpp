/*
 * POSIX side of staging: listStagingFolder opens the program folder, then "_update" inside it with
 * O_NOFOLLOW, so a symbolic link in its place fails to open and nothing is listed. isDeleted reads
 * the open file's link count.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "share/staging.h"
#include "support/text.h"

std::vector<wStagingEntry> listStagingFolder(std::u16string_view folder) {
  std::vector<wStagingEntry> entries;
  const int root = ::open(toUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return entries;
  const int staging = openat(root, toUtf8(kStagingFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(root);
  if (staging < 0) return entries;
  DIR* listing = fdopendir(staging);
  if (listing == nullptr) {
    ::close(staging);
    return entries;
  }
  while (const dirent* entry = readdir(listing)) {
    // Entries whose type readdir leaves unknown are kept for fstatat, which does not follow links
    // and decides which entries are regular files.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    struct stat status {};
    if (fstatat(staging, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
    entries.push_back({fromUtf8(entry->d_name), static_cast<uint64_t>(status.st_size),
                       fileTimeFrom(status.st_mtim.tv_sec, status.st_mtim.tv_nsec)});
  }
  closedir(listing);
  return entries;
}

bool wGrowingFile::isDeleted() const {
  struct stat status {};
  return fstat(nativeHandle(), &status) != 0 || status.st_nlink == 0;
}
