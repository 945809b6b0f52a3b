// What another user may have put where the log goes: the logger writes only a plain file of its own
// user, in a folder no other user may write, reached through no link, and is never held up by it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/clock.h"
#include "support/files.h"
#include "support/format.h"
#include "support/logger.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string todaysLogName() {
  const wLocalTime today = localTime();
  return fmt::format("OrxUpdater {:04}-{:02}-{:02}.log", today.year, today.month, today.day);
}

struct Planted {
  const char* name;
  bool needsRoot;
  // Puts something in the way of the log file of the program folder; elsewhere is a folder beside it.
  std::function<void(const fs::path& logs, const fs::path& elsewhere)> plant;
  // Whether the logger left elsewhere and the planted file alone.
  std::function<bool(const fs::path& logs, const fs::path& elsewhere)> untouched;
};

bool holdsOnly(const fs::path& file, const std::string& bytes) { return readFile(file) == bytes; }

const Planted kPlanted[] = {
    {"a link to a file elsewhere", false,
     [](const fs::path& logs, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "target", logs / todaysLogName()); },
     [](const fs::path&, const fs::path& elsewhere) { return holdsOnly(elsewhere / "target", "keep"); }},
    {"a link to a file not there yet", false,
     [](const fs::path& logs, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "new", logs / todaysLogName()); },
     [](const fs::path&, const fs::path& elsewhere) { return !fs::exists(elsewhere / "new"); }},
    {"a second name of a file elsewhere", false,
     [](const fs::path& logs, const fs::path& elsewhere) { fs::create_hard_link(elsewhere / "target", logs / todaysLogName()); },
     [](const fs::path&, const fs::path& elsewhere) { return holdsOnly(elsewhere / "target", "keep"); }},
    {"a FIFO nobody reads", false,
     [](const fs::path& logs, const fs::path&) { ASSERT_EQ(mkfifo((logs / todaysLogName()).c_str(), 0600), 0); },
     [](const fs::path& logs, const fs::path&) { return fs::is_fifo(logs / todaysLogName()); }},
    {"a file of another user", true,
     [](const fs::path& logs, const fs::path&) {
       std::ofstream(logs / todaysLogName()) << "theirs";
       ASSERT_EQ(chown((logs / todaysLogName()).c_str(), 65534, 65534), 0);
     },
     [](const fs::path& logs, const fs::path&) { return holdsOnly(logs / todaysLogName(), "theirs"); }},
    {"a log folder that is a link", false,
     [](const fs::path& logs, const fs::path& elsewhere) {
       fs::remove(logs);
       fs::create_symlink(elsewhere, logs);
     },
     [](const fs::path&, const fs::path& elsewhere) { return !fs::exists(elsewhere / todaysLogName()); }},
    {"a log folder every user may write", false,
     [](const fs::path& logs, const fs::path&) { fs::permissions(logs, fs::perms::all); },
     [](const fs::path& logs, const fs::path&) { return !fs::exists(logs / todaysLogName()); }},
};

TEST(LoggerOnLinux, WritesNothingThroughWhatAnotherUserPlanted) {
  const std::u16string savedModuleDirectory = ModuleDirectory;
  for (const Planted& planted : kPlanted) {
    if (planted.needsRoot && geteuid() != 0) continue;
    const TempDir folder;
    const fs::path logs = folder.path() / "program" / "_logs";
    const fs::path elsewhere = folder.path() / "elsewhere";
    fs::create_directories(logs);
    fs::permissions(logs, static_cast<fs::perms>(0755));
    fs::create_directories(elsewhere);
    folder.write(u"elsewhere/target", "keep");
    planted.plant(logs, elsewhere);
    ModuleDirectory = (folder.path() / "program").u16string();
    startLogger(u"OrxUpdater");
    logLine(u"a line");
    stopLogger();  // returns: nothing planted holds the writer
    EXPECT_TRUE(planted.untouched(logs, elsewhere)) << planted.name;
  }
  ModuleDirectory = savedModuleDirectory;
}

// The folder and the file the logger makes itself are written as before.
TEST(LoggerOnLinux, WritesItsOwnFileInItsOwnFolder) {
  const std::u16string savedModuleDirectory = ModuleDirectory;
  const TempDir folder;
  ModuleDirectory = folder.path().u16string();
  startLogger(u"OrxUpdater");
  logLine(u"a line");
  stopLogger();
  EXPECT_NE(readFile(folder.path() / "_logs" / todaysLogName()).find("a line\r\n"), std::string::npos);
  ModuleDirectory = savedModuleDirectory;
}

}  // namespace
