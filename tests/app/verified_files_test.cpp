// The list of verified staged files that the apply leaves for the share service, which takes a listed
// digest for a file whose identity matches instead of reading the file again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "share/beneath.h"
#include "support/files.h"
#include "support/text.h"
#include "tests/app/apply_test.h"
#include "tests/common/temp_dir.h"

namespace {

std::string hexDigestOf(std::string_view bytes) {
  Sha1Context context;
  sha1Init(context);
  sha1Update(context, bytes.data(), static_cast<uint32_t>(bytes.size()));
  const Sha1Digest digest = sha1Final(context);
  return toUtf8(toHex(std::vector<uint8_t>(digest.begin(), digest.end())));
}

// The line that lists a placed file: its digest and its identity as the share service reads it.
std::string lineOf(std::u16string_view relative, std::string_view bytes) {
  wBeneathFile placed;
  EXPECT_EQ(placed.openBeneath(ModuleDirectory, relative), 0u) << toUtf8(relative);
  const wFileIdentity& identity = placed.identity();
  return hexDigestOf(bytes) + " " + std::to_string(identity.size) + " " + std::to_string(identity.volume) + " " +
         std::to_string(identity.file) + " " + std::to_string(identity.lastWriteTime) + "\n";
}

// Every staged file is listed before it is moved, and the move keeps what identifies it: each placed file
// matches its line, also the copy made for a second entry of one digest.
TEST(VerifiedFiles, ListEveryStagedFileWithTheIdentityItKeepsInPlace) {
  ApplyFolder folder;
  folder.plan(u"bin/app.dat", "new app");
  folder.plan(u"first.dat", "shared");
  folder.plan(u"second.dat", "shared");
  folder.apply("{}");

  EXPECT_EQ(readFile(folder.path() / "_state" / "verified-files"),
            lineOf(u"bin/app.dat", "new app") + lineOf(u"first.dat", "shared") + lineOf(u"second.dat", "shared"));
}

}  // namespace
