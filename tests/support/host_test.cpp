/*
 * Checks that prepareProcess fills ModulePath, ModuleDirectory, TempDirectory and CounterFrequency
 * with what the matching helpers return. Also checks that formatIdentifier prints GUID-style
 * groups.
 */
#include "support/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/clock.h"
#include "support/completion_port.h"
#include "support/files.h"

namespace fs = std::filesystem;

TEST(Host, PrepareProcessSetsTheProcessWidePaths) {
  const std::u16string savedModuleDirectory = ModuleDirectory;
  prepareProcess();
  EXPECT_EQ(ModulePath, executablePath());
  EXPECT_EQ(ModuleDirectory, absoluteParent(ModulePath));
  EXPECT_EQ(TempDirectory, systemTempDirectory());
  EXPECT_TRUE(fs::is_directory(fs::path(TempDirectory)));
  EXPECT_EQ(CounterFrequency, queryCounterFrequency());
  shutdownGdiplus();
  shutdownCompletionEngine();
  ModuleDirectory = savedModuleDirectory;
}

TEST(Host, IdentifiersTakeTheGuidForm) {
  const uint8_t tail[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xAB};
  // The first three values print as 8, 4 and 4 upper-case hex digits with leading zeros. The eight
  // tail bytes split into groups of 2 and 6, each byte as two hex digits.
  EXPECT_EQ(formatIdentifier(0x0012ABCD, 0x00EF, 0x4A0B, tail), u"0012ABCD-00EF-4A0B-0102-0304050607AB");
}
