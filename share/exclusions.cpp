/*
 * Turns an "exclude" entry from the settings into the slash-separated relative path the hasher
 * lists, or nothing when the entry cannot name a path below the shared folder.
 */
#include "share/exclusions.h"

#include <vector>

#include "support/text.h"

namespace {

bool hasDrive(std::u16string_view entry) {
  return entry.size() >= 2 && entry[1] == u':' &&
         ((entry[0] >= u'A' && entry[0] <= u'Z') || (entry[0] >= u'a' && entry[0] <= u'z'));
}

}  // namespace

std::optional<std::u16string> normalizedExclusion(std::u16string_view entry) {
  if (hasDrive(entry)) return std::nullopt;
  std::u16string slashed(entry);
  for (char16_t& unit : slashed) {
    if (unit == u'\\') unit = u'/';
  }
  std::vector<std::u16string_view> parts;
  for (const std::u16string_view part : split(slashed, u"/", false, true)) {
    if (part == u".") continue;
    if (part != u"..") {
      parts.push_back(part);
    } else if (parts.empty()) {
      // A ".." with no part left to drop climbs above the folder: "a/../../b" is refused at its
      // second "..".
      return std::nullopt;
    } else {
      parts.pop_back();
    }
  }
  // Entries such as "." or "a/.." name the folder itself and are refused.
  if (parts.empty()) return std::nullopt;
  std::u16string normalized;
  for (const std::u16string_view part : parts) {
    if (!normalized.empty()) normalized += u'/';
    normalized += part;
  }
  return normalized;
}
