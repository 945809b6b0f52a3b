/*
 * Matches a path against a folder prefix exactly, as POSIX names compare.
 */
#include "share/exclusions.h"

bool isPathOrBelow(std::u16string_view path, std::u16string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == u'/');
}
