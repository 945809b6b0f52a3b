/*
 * Matches a path against a folder prefix without regard to case, as Windows compares names.
 */
#include <windows.h>

#include "share/exclusions.h"

// CompareStringOrdinal ignoring case is how the file system itself matches names.
bool isPathOrBelow(std::u16string_view path, std::u16string_view folder) {
  // The length and separator checks come first, so the comparison only looks at the folder-length
  // prefix: with folder "a", the path "ab" fails on its "b".
  if (path.size() < folder.size() || (path.size() > folder.size() && path[folder.size()] != u'/')) return false;
  // An empty folder matches every path.
  if (folder.empty()) return true;
  return CompareStringOrdinal(reinterpret_cast<const wchar_t*>(path.data()), static_cast<int>(folder.size()),
                              reinterpret_cast<const wchar_t*>(folder.data()), static_cast<int>(folder.size()),
                              TRUE) == CSTR_EQUAL;
}
