/*
 * POSIX checks for the host helpers. addFirewallRule returns false here. machineIdentifier
 * creates, reads back and shares one random version-4 UUID stored in a _UniqueId file inside the
 * given folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/host.h"
#include "support/text.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Returns the permission bits, including setuid, setgid and sticky. stat's result is ignored, so a
// missing path reads as 0.
unsigned permissions(const fs::path& path) {
  struct stat status {};
  stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

}  // namespace

TEST(Host, LinuxHasNoPerProgramFirewallRule) { EXPECT_FALSE(addFirewallRule(u"", u"")); }

TEST(MachineIdentifier, IsARandomVersion4UuidInAWorldReadableFile) {
  TempDir dir;
  const fs::path folder = dir.path() / "OrxUpdater";
  const std::u16string identifier = machineIdentifier(folder.u16string());
  ASSERT_EQ(identifier.size(), 36u);
  // In the 36-character 8-4-4-4-12 form, index 14 holds the version digit and index 19 the variant
  // digit.
  EXPECT_EQ(identifier[14], u'4') << "version 4";
  EXPECT_NE(std::u16string_view(u"89AB").find(identifier[19]), std::u16string_view::npos) << "RFC 4122 variant";
  EXPECT_EQ(readFile(folder / "_UniqueId"), toUtf8(identifier));
  EXPECT_EQ(permissions(folder), 0755u);
  EXPECT_EQ(permissions(folder / "_UniqueId"), 0644u);
  // A second call reads the stored value back instead of making a new one.
  EXPECT_EQ(machineIdentifier(folder.u16string()), identifier);
  // Only _UniqueId may remain in the folder: no intermediate file used while storing it may be
  // left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no staging file left";
  // A different folder holds no identifier yet, so a new random one is made there.
  EXPECT_NE(machineIdentifier(dir.file(u"another boot")), identifier);
}

TEST(MachineIdentifier, ReadsTheIdentifierAlreadyStored) {
  TempDir dir;
  dir.write(u"_UniqueId", "0123ABCD-0000-4000-8000-000000000000");
  EXPECT_EQ(machineIdentifier(dir.path().u16string()), u"0123ABCD-0000-4000-8000-000000000000");
}

TEST(MachineIdentifier, ProcessesStartingTogetherAgreeOnOne) {
  TempDir dir;
  std::vector<std::u16string> identifiers(8);
  std::vector<std::thread> starters;
  for (auto& identifier : identifiers) {
    // Eight threads race to create the identifier in one empty folder, and every one must return
    // the same stored value.
    starters.emplace_back([&] { identifier = machineIdentifier(dir.path().u16string()); });
  }
  for (auto& starter : starters) starter.join();
  ASSERT_EQ(identifiers[0].size(), 36u);
  for (const auto& identifier : identifiers) EXPECT_EQ(identifier, identifiers[0]);
}

TEST(MachineIdentifier, IsEmptyWhenItCannotBeStored) {
  TempDir dir;
  dir.write(u"file", "x");
  // A folder below a regular file cannot be created, so nothing is stored and the result is empty.
  EXPECT_EQ(machineIdentifier(dir.file(u"file/OrxUpdater")), u"");
}

TEST(MachineIdentifier, LivesInRunForTheProgram) {
  // The default location is writable only by root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "/run is writable only by root";
  const std::u16string identifier = machineIdentifier();
  EXPECT_EQ(identifier.size(), 36u);
  EXPECT_EQ(toUtf8(identifier), readFile("/run/OrxUpdater/_UniqueId"));
}
