/*
 * Covers three POSIX-only behaviours. executablePath must return a path longer than 256 units in
 * full, and systemTempDirectory must follow TMPDIR. Out-of-range modification times must saturate
 * into the file-time range. The long-path test runs a copy of this program through runProgram and
 * judges it by exit status.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/text.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

// Spawns the program with one argument and the current environment, then waits for it. Returns its
// exit status, or -1 when it could not be spawned or did not exit normally, for example on a
// signal.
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
  // The copy runs only the executable-path test, which passes when the copy finds its own file
  // name in its own folder. Exit status 0 means it did.
  EXPECT_EQ(runProgram(copy, "--gtest_filter=Paths.ExecutablePathNamesThisProgram"), 0);
}

TEST(Paths, TemporaryDirectoryFollowsTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  const std::string previous = saved ? saved : "";
  setenv("TMPDIR", "/var/tmp/orx", 1);
  EXPECT_EQ(systemTempDirectory(), u"/var/tmp/orx/");
  setenv("TMPDIR", "", 1);
  // An empty TMPDIR counts as unset and falls back to /tmp/. A set value comes back with a
  // trailing slash.
  EXPECT_EQ(systemTempDirectory(), u"/tmp/");
  // The earlier value is put back, or the variable removed, so later tests see the original
  // environment.
  if (saved) {
    setenv("TMPDIR", previous.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// tmpfs keeps modification times far outside the file-time range; reading them must neither wrap nor
// overflow: the times before 1601 read as 0, those after the year 30828 as the last file time.
TEST(FileTimes, TimesOutsideTheFileTimeRangeSaturate) {
  struct ShmFolder {
    // Makes a unique folder under /dev/shm, a tmpfs, and points ModuleDirectory at it. The
    // destructor restores the old value and removes the folder, even when an assertion returns
    // early.
    ShmFolder() : saved(ModuleDirectory) {
      if (mkdtemp(path)) ModuleDirectory = fromUtf8(path);
    }
    ~ShmFolder() {
      ModuleDirectory = saved;
      fs::remove_all(path);
    }
    char path[32] = "/dev/shm/orx-times-XXXXXX";
    const std::u16string saved;
  } folder;
  // Fails here when mkdtemp could not make the folder, since ModuleDirectory is then left
  // unchanged.
  ASSERT_EQ(ModuleDirectory, fromUtf8(folder.path));
  const std::string file = std::string(folder.path) + "/far";
  const struct {
    int64_t seconds;
    wFileTime fileTime;
  } cases[] = {
      {0, 116444736000000000},
      {910692730084, 9223372036840000000},  // the last whole second that fits
      {910692730086, INT64_MAX},
      {1'000'000'000'000, INT64_MAX},  // about the year 33,658
      {INT64_MAX / 2, INT64_MAX},
      {-11644473600, 0},  // 1 January 1601
      {-11644473601, 0},
      {-1'000'000'000'000, 0},
  };
  // Traced from the table: 0 seconds maps to 11644473600 × 10^7 ticks, the distance from 1601 to
  // 1970. -11644473600 is 1601 itself and gives 0, and anything earlier also stays 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::fclose(std::fopen(file.c_str(), "w"));
    // UTIME_OMIT leaves the access time alone, so only the modification time is set, to the case's
    // whole seconds.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(c.seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    // Skips rather than fails when the kernel stored a different time, since the case could not
    // then be set up.
    if (status.st_mtim.tv_sec != c.seconds) GTEST_SKIP() << "tmpfs clamps file times on this kernel";
    EXPECT_EQ(lastWriteTime(fromUtf8(file)), c.fileTime);
    // The directory listing must produce the same saturated value as lastWriteTime.
    const auto entries = listModuleDirectory(u"far");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].lastWriteTime, c.fileTime);
  }
}
