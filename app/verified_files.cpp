/*
 * Writes the journal of verified staged files. verifiedFilesText reopens each staged file beneath
 * ModuleDirectory, keeps it only while its volume, file number and size still match the values
 * recorded at verification, and formats one line for each file it keeps. writeVerifiedFiles then
 * replaces "_state/verified-files" with that text atomically.
 */
#include "app/verified_files.h"

#include <algorithm>

#include "share/beneath.h"
#include "support/atomic_file.h"
#include "support/files.h"
#include "support/format.h"
#include "support/text.h"

namespace {

// A relative name with "/" between its parts, as the share service names files beneath its folder.
std::u16string slashed(std::u16string name) {
  // openBeneath takes "/"-separated names, while source uses native separators.
  std::replace(name.begin(), name.end(), u'\\', u'/');
  return name;
}

}  // namespace

std::u16string verifiedFilesName() { return joinPath(u"_state", u"verified-files"); }

std::string verifiedFilesText(const std::vector<wVerifiedFile>& files) {
  std::string text;
  for (const wVerifiedFile& file : files) {
    wBeneathFile staged;
    if (staged.openBeneath(ModuleDirectory, slashed(file.source)) != 0) continue;
    const wFileIdentity& identity = staged.identity();
    // A mismatch means the file was replaced or changed after it was verified, so its digest no
    // longer applies.
    if (identity.volume != file.volume || identity.file != file.index || identity.size != file.size) continue;
    text += fmt::format("{} {} {} {} {}\n", toUtf8(toHex(file.hash)), identity.size, identity.volume, identity.file,
                        identity.lastWriteTime);
  }
  return text;
}

uint32_t writeVerifiedFiles(const std::vector<wVerifiedFile>& files) {
  return writeFileAtomically(joinPath(ModuleDirectory, verifiedFilesName()), verifiedFilesText(files), true);
}
