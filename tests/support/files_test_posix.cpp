#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/text.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

int runProgram(const fs::path& program, const std::string& argument) {
  const std::string path = program.string();
  char* arguments[] = {const_cast<char*>(path.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, path.c_str(), nullptr, nullptr, arguments, environ) != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A copy of this program deep enough that its path needs more than 256 units finds itself in full.
TEST(Paths, ExecutablePathLongerThan256UnitsIsReadInFull) {
  TempDir dir;
  fs::path deep = dir.path();
  while (deep.native().size() < 300) deep /= std::string(40, 'd');
  fs::create_directories(deep);
  const fs::path copy = deep / "test_support";
  fs::copy_file(fs::path(ORX_BINARY_DIR) / "test_support", copy);
  EXPECT_EQ(runProgram(copy, "--gtest_filter=Paths.ExecutablePathNamesThisProgram"), 0);
}

TEST(Paths, TemporaryDirectoryFollowsTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  const std::string previous = saved ? saved : "";
  setenv("TMPDIR", "/var/tmp/orx", 1);
  EXPECT_EQ(systemTempDirectory(), u"/var/tmp/orx/");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(systemTempDirectory(), u"/tmp/");
  if (saved) {
    setenv("TMPDIR", previous.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}
