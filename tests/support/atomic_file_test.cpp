// Whole-file replacement: the file holds the old or the new content, and no temporary is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/atomic_file.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Counts the folder's direct entries, without descending into subfolders.
size_t entriesIn(const fs::path& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

// After three writes, the empty one included, "state" must be the folder's only entry.
TEST(AtomicFile, WritesReplacesAndFailsWithoutLeavingAnything) {
  TempDir folder;
  const std::u16string state = folder.file(u"state");
  EXPECT_EQ(writeFileAtomically(state, "1700000000\n"), 0u);
  EXPECT_EQ(readFile(folder.path() / "state"), "1700000000\n");
  EXPECT_EQ(writeFileAtomically(state, "1800000000\n"), 0u);
  EXPECT_EQ(readFile(folder.path() / "state"), "1800000000\n");
  EXPECT_EQ(writeFileAtomically(state, ""), 0u);
  EXPECT_EQ(readFile(folder.path() / "state"), "");
  EXPECT_EQ(entriesIn(folder.path()), 1u);

  // A missing parent folder and an existing folder both fail; the count of 2 ("state" and "taken")
  // shows a failed write leaves nothing.
  EXPECT_NE(writeFileAtomically(folder.file(u"missing/state"), "x"), 0u);
  fs::create_directory(folder.path() / "taken");
  EXPECT_NE(writeFileAtomically(folder.file(u"taken"), "x"), 0u);  // a folder is not replaced
  EXPECT_TRUE(fs::is_directory(folder.path() / "taken"));
  EXPECT_EQ(entriesIn(folder.path()), 2u);
}

}  // namespace
