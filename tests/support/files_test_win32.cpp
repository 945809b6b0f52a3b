/*
 * Windows-only check that clearZoneIdentifiers removes the Zone.Identifier stream from files in
 * ModuleDirectory and leaves the files' main contents untouched.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "support/files.h"
#include "support/wide.h"
#include "tests/common/temp_dir.h"

namespace {

bool exists(const std::u16string& path) { return GetFileAttributesW(wide(path)) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

TEST(ZoneIdentifiers, AreDeletedFromEveryFileBesideTheProgram) {
  TempDir dir;
  const std::u16string saved = ModuleDirectory;
  ModuleDirectory = dir.path().u16string();
  dir.write(u"downloaded.exe", "program");
  dir.write(u"downloaded.exe:Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n");
  dir.write(u"plain.txt", "text");
  // The stream must exist before the call, or its absence afterwards would prove nothing.
  ASSERT_TRUE(exists(dir.file(u"downloaded.exe:Zone.Identifier")));

  clearZoneIdentifiers();

  EXPECT_FALSE(exists(dir.file(u"downloaded.exe:Zone.Identifier")));
  EXPECT_EQ(readFile(dir.path() / "downloaded.exe"), "program");
  EXPECT_EQ(readFile(dir.path() / "plain.txt"), "text");
  ModuleDirectory = saved;
}
