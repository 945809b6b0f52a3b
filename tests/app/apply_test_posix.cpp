// The apply phase on Linux: services through init scripts, X11 windows under Xvfb, running programs
// and the permission bits that the manifest does not carry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/update_request.h"
#include "control/control.h"
#include "support/files.h"
#include "support/text.h"
#include "tests/app/apply_test.h"
#include "tests/common/init_script_service.h"
#include "tests/common/namespaces.h"
#include "tests/common/pipe_server.h"
#include "tests/common/virtual_display.h"
#include "tests/common/wait_until.h"

namespace fs = std::filesystem;

const std::u16string kProgramSuffix;

void setChildMode(const std::string& mode) {
  if (mode.empty()) unsetenv(kApplyChildVariable);
  else setenv(kApplyChildVariable, mode.c_str(), 1);
}

std::string startRecord() {
  std::string record;
  std::ifstream commandLine("/proc/self/cmdline", std::ios::binary);
  for (std::string argument; std::getline(commandLine, argument, '\0');) record += "arg=" + argument + "\n";
  return record + "cwd=" + fs::current_path().string() + "\n";
}

bool childHasEnded(const wProcessInformation& child) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(child.processId), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != 0;
}

void endChild(wProcessInformation& child) {
  if (child.processId == 0) return;
  if (!childHasEnded(child)) kill(static_cast<pid_t>(child.processId), SIGKILL);
  waitpid(static_cast<pid_t>(child.processId), nullptr, 0);
  closeProcessInformation(child);
}

std::string makeFolderLink(const fs::path& target, const fs::path& link) {
  std::error_code error;
  fs::create_directory_symlink(target, link, error);
  return error ? error.message() : std::string();
}

namespace {

std::string utf8(const std::u16string& text) { return toUtf8(text); }

uint32_t modeOf(const fs::path& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0xFFFFFFFF;
}

std::string randomSuffix() { return std::to_string(std::mt19937_64{std::random_device()()}()); }

// Sets the process umask while it lives.
class Umask {
public:
  explicit Umask(mode_t mask) : previous_(umask(mask)) {}
  ~Umask() { umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

private:
  mode_t previous_;
};

// A file that nobody, not even root, can remove or rename while it lives: the immutable flag, cleared
// through the file itself wherever its folder has gone.
class ImmutableFile {
public:
  explicit ImmutableFile(const fs::path& path) : file_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    held_ = file_ >= 0 && setImmutable(true);
  }
  ~ImmutableFile() {
    if (held_) setImmutable(false);
    if (file_ >= 0) close(file_);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

  bool held() const { return held_; }

private:
  bool setImmutable(bool on) const {
    int flags = 0;
    if (ioctl(file_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ioctl(file_, FS_IOC_SETFLAGS, &flags) == 0;
  }

  int file_;
  bool held_ = false;
};

TEST(ApplyUpdateOnLinux, StopsAndStartsAServiceAroundTheReplacement) {
  if (!InitScriptService::available()) GTEST_SKIP() << "needs root, /etc/init.d and no systemd";
  InitScriptService service;
  ASSERT_EQ(startService(service.name()), 0u);
  const uint32_t before = service.daemon();
  ApplyFolder folder;
  folder.plan(u"service.bin", "new");
  const std::string name = utf8(service.name());
  EXPECT_EQ(folder.apply(R"({"stop":[")" + name + R"("],"start":[")" + name + R"("]})"),
            (std::vector<std::string>{"Stopped service. " + name, "Replaced. " + utf8(folder.file(u"service.bin")),
                                      "Started service. " + name}));
  const uint32_t after = service.daemon();
  EXPECT_NE(after, 0u);
  EXPECT_NE(after, before);
  EXPECT_NE(service.calls().find("stop /\n"), std::string::npos) << service.calls();
  EXPECT_EQ(stopService(service.name()), 0u);
}

// Every named process that has a main window is closed; one without a window is found and left alone.
TEST(ApplyUpdateOnLinux, ClosesEveryNamedProgramThroughItsX11Window) {
  VirtualDisplay display;
  if (!display.running()) GTEST_SKIP() << "needs Xvfb";
  if (access("/usr/bin/xterm", X_OK) != 0) GTEST_SKIP() << "needs xterm";
  ApplyFolder folder;
  Children children;
  const std::string quiet = "orx-apply-quiet-" + randomSuffix();
  const uint32_t windowless = children.start(folder.path() / quiet, "wait");
  std::map<uint32_t, std::string> images = {{windowless, quiet}};
  std::vector<uint32_t> terms;
  for (const char* kind : {"orx-apply-term-a-", "orx-apply-term-b-"}) {
    const std::string image = kind + randomSuffix();
    fs::copy_file("/usr/bin/xterm", folder.path() / image);
    terms.push_back(children.run(folder.path() / image, u"-e sleep 600"));
    ASSERT_NE(terms.back(), 0u);
    images[terms.back()] = image;
  }
  for (const uint32_t term : terms) ASSERT_TRUE(waitUntil([&] { return findMainWindow(term) != kNoWindow; }));
  const std::vector<uint32_t> ordered = inSnapshotOrder({windowless, terms[0], terms[1]});
  ASSERT_EQ(ordered.size(), 3u);
  std::vector<std::string> expected;
  for (const uint32_t process : ordered) expected.push_back(foundLine(fromUtf8(images[process]), process));
  for (const char* line : {"Closing... ", "Closed. "}) {
    for (const uint32_t process : ordered) {
      if (process != windowless) expected.push_back(line + images[process] + "(" + std::to_string(process) + ")");
    }
  }
  EXPECT_EQ(folder.apply(R"({"close":[")" + quiet + R"(",")" + images[terms[1]] + R"(",")" + images[terms[0]] + R"("]})"),
            expected);
  EXPECT_TRUE(children.hasEnded(terms[0]));
  EXPECT_TRUE(children.hasEnded(terms[1]));
  EXPECT_FALSE(children.hasEnded(windowless));
}

// Any local user may bind a pipe's name first: a listener that runs as nobody is not spoken to, and
// the refusal is logged.
TEST(ApplyUpdateOnLinux, RefusesAPipeSquattedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  const std::string name = "orx-squatted-" + randomSuffix();
  std::vector<std::string> command = {"/usr/bin/env", "ORX_PIPE=" + name, "/usr/bin/setpriv", "--reuid=nobody",
                                      "--regid=nogroup", "--clear-groups"};
  for (std::string& argument : disabledTestsOfThisProgram("DISABLED_PipeSquatter.Listen")) {
    command.push_back(std::move(argument));
  }
  ChildProcess squatter(command);
  ASSERT_TRUE(squatter.waitForLine("listening")) << squatter.output();
  ApplyFolder folder;
  EXPECT_EQ(folder.apply(R"({"pipe":[")" + name + R"("]})"),
            std::vector<std::string>{"Refused a pipe served by an untrusted process. " + name});
  EXPECT_EQ(squatter.finish(), 0) << squatter.output();
}

// Listens on the pipe ORX_PIPE until standard input ends.
TEST(DISABLED_PipeSquatter, Listen) {
  const int listener = listenOnPipe(std::getenv("ORX_PIPE"));
  ASSERT_GE(listener, 0);
  std::cout << "listening" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  close(listener);
}

// Linux lets a running program's file be replaced by a rename: the program runs on from the old file.
TEST(ApplyUpdateOnLinux, ARunningProgramIsReplacedAtOnceAndRunsOn) {
  ApplyFolder folder;
  Children children;
  const fs::path program = folder.path() / "bin" / "runner";
  const uint32_t runner = children.start(program, "wait");
  ASSERT_NE(runner, 0u);
  fs::permissions(program, static_cast<fs::perms>(0750));
  folder.plan(u"bin/runner", "new program");
  const std::string target = utf8(folder.file(u"bin/runner"));
  EXPECT_EQ(folder.apply("{}"), std::vector<std::string>{"Replaced. " + target});
  EXPECT_EQ(readFile(program), "new program");
  EXPECT_EQ(modeOf(program), 0750u);
  EXPECT_FALSE(children.hasEnded(runner));
}

// What Windows does with a running program (no delete, no overwrite, but a rename) happens here to a
// folder holding an immutable file: the attempts fail twice, the folder goes aside, the third puts
// the file in place.
TEST(ApplyUpdateOnLinux, ATargetThatCannotBeRemovedIsRenamedAside) {
  ApplyFolder folder;
  const ImmutableFile locked(folder.write(u"data/locked", "held"));
  if (!locked.held()) GTEST_SKIP() << "needs root and a file system with the immutable flag";
  folder.plan(u"data", "new data");
  const std::string target = utf8(folder.file(u"data"));
  EXPECT_EQ(folder.apply("{}"), renamedAsideLog(target));
  EXPECT_EQ(readFile(folder.path() / "data"), "new data");
  EXPECT_EQ(readFile(folder.path() / "data~" / "locked"), "held");
  EXPECT_FALSE(fs::exists(folder.path() / "_update"));
}

// A replaced file keeps the bits of the file it replaces, a new one gets 0644 under the umask, whatever
// bits the staged file had.
TEST(ApplyUpdateOnLinux, PlacedFilesKeepTheBitsOfTheFilesTheyReplace) {
  const Umask mask(027);
  ApplyFolder folder;
  const struct {
    std::u16string name;
    std::string content;
    std::optional<uint32_t> before;
    uint32_t after;
  } cases[] = {
      {u"private", "1", 0700, 0700}, {u"tool", "2", 0755, 0755},  {u"shared", "3", 02775, 02775},
      {u"fresh", "4", std::nullopt, 0640}, {u"twin-a", "5", std::nullopt, 0640}, {u"twin-b", "5", 0604, 0604},
  };
  for (const auto& test : cases) {
    if (test.before) fs::permissions(folder.write(test.name, "old"), static_cast<fs::perms>(*test.before));
    folder.plan(test.name, test.content);
    fs::permissions(folder.staged(test.content), static_cast<fs::perms>(0600));
  }
  folder.apply("{}");
  for (const auto& test : cases) {
    EXPECT_EQ(readFile(folder.path() / test.name), test.content) << utf8(test.name);
    EXPECT_EQ(modeOf(folder.path() / test.name), test.after) << utf8(test.name);
  }
}

// The launched program is the file just put in place, made executable, started with the Windows
// command-line rules in the program folder.
TEST(ApplyUpdateOnLinux, LaunchesTheProgramMadeExecutableInTheProgramFolder) {
  const Umask mask(022);
  ApplyFolder folder;
  folder.plan(u"bin/launched", ownBytes());
  ExtraArgument = u"-y";
  const fs::path record = folder.path() / "started.txt";
  setChildMode("record:" + record.string());
  const std::vector<std::string> log = folder.apply(R"({"exe":"bin/launched","arg":"-x \"a b\"","noWindow":true})");
  setChildMode("");
  const std::string exe = utf8(folder.file(u"bin/launched"));
  EXPECT_EQ(log, (std::vector<std::string>{"Replaced. " + exe, "Created a process. " + exe + " -x \"a b\" -y"}));
  ASSERT_TRUE(waitUntil([&] { return !readFile(record).empty(); }));
  EXPECT_EQ(readFile(record), "arg=" + exe + "\narg=-x\narg=a b\narg=-y\ncwd=" + folder.path().string() + "\n");
  EXPECT_EQ(modeOf(exe), 0755u);
}

// Only a program inside the program folder is made executable: files elsewhere are the system's.
TEST(ApplyUpdateOnLinux, AProgramOutsideTheFolderKeepsItsBits) {
  ApplyFolder folder;
  const TempDir outside;
  const fs::path tool = outside.write(u"tool", "#!/bin/sh\n");
  fs::permissions(tool, static_cast<fs::perms>(0644));
  EXPECT_EQ(folder.apply(R"({"exe":")" + tool.string() + R"("})"),
            std::vector<std::string>{"Failed to create a process. " + tool.string() + "  (0x00000005)"});
  EXPECT_EQ(modeOf(tool), 0644u);
}

}  // namespace
