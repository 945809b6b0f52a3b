/*
 * Holds the wBeneathFile members that need no system call, along with the plain-path test that
 * openBeneath runs first.
 */
#include "share/beneath.h"

#include "support/errors.h"
#include "support/text.h"

bool isPlainRelativePath(std::u16string_view relativePath) {
  if (relativePath.empty()) return false;
  for (const std::u16string_view part : split(relativePath, u"/", false, false)) {
    // Refusing every "." and ".." part means the path can never climb out of the folder it is
    // opened below.
    if (part.empty() || part == u"." || part == u"..") return false;
  }
  return true;
}

std::u16string wBeneathFile::path() const { return path_; }

wNativeFile wBeneathFile::nativeHandle() const { return handle_; }

bool wBeneathFile::isOpen() const { return handle_ != kNoFile; }

void wBeneathFile::unsupported() { throw kUnsupportedFileOperation; }

uint32_t wBeneathFile::open(std::u16string_view, bool, bool, bool, bool, bool, uint32_t, uint32_t) {
  return kErrorInvalidParameter;
}
