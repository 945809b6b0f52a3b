// The apply phase on Windows: the launched program's command line, and a running program that can
// only be renamed aside.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/update_request.h"
#include "control/control.h"
#include "support/text.h"
#include "support/wide.h"
#include "tests/app/apply_test.h"
#include "tests/common/wait_until.h"

namespace fs = std::filesystem;

const std::u16string kProgramSuffix = u".exe";

void setChildMode(const std::string& mode) {
  SetEnvironmentVariableA(kApplyChildVariable, mode.empty() ? nullptr : mode.c_str());
}

std::string startRecord() {
  wchar_t folder[MAX_PATH + 1] = {};
  GetCurrentDirectoryW(MAX_PATH + 1, folder);
  return "line=" + toUtf8(fromWide(GetCommandLineW())) + "\ncwd=" + toUtf8(fromWide(folder)) + "\n";
}

bool childHasEnded(const wProcessInformation& child) { return WaitForSingleObject(child.process, 0) == WAIT_OBJECT_0; }

void endChild(wProcessInformation& child) {
  if (child.process == kNoProcess) return;
  TerminateProcess(child.process, 1);
  WaitForSingleObject(child.process, INFINITE);
  closeProcessInformation(child);
}

std::string makeFolderLink(const fs::path& target, const fs::path& link) {
  const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    return "CreateSymbolicLinkW failed with " + std::to_string(GetLastError());
  }
  // wine reports success and makes nothing.
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return "CreateSymbolicLinkW reported success but made no reparse point";
  }
  return {};
}

namespace {

std::string utf8(const std::u16string& text) { return toUtf8(text); }

TEST(ApplyUpdateOnWindows, LaunchesTheProgramInTheProgramFolder) {
  ApplyFolder folder;
  folder.plan(u"bin/launched.exe", ownBytes());
  ExtraArgument = u"-y";
  const fs::path record = folder.path() / "started.txt";
  setChildMode("record:" + toUtf8(record.u16string()));
  const std::vector<std::string> log =
      folder.apply(R"({"exe":"bin/launched.exe","arg":"-x \"a b\"","noWindow":true})");
  setChildMode("");
  const std::string exe = utf8(folder.file(u"bin/launched.exe"));
  EXPECT_EQ(log, (std::vector<std::string>{"Replaced. " + exe, "Created a process. " + exe + " -x \"a b\" -y"}));
  // The record appears whole (written aside, then renamed), but may not be readable at once under wine.
  ASSERT_TRUE(waitUntil([&] { return !readFile(record).empty(); }));
  EXPECT_EQ(readFile(record), "line=\"" + exe + "\" -x \"a b\" -y\ncwd=" + utf8(folder.path().u16string()) + "\n");
}

// A running program can be neither deleted nor overwritten, only renamed: it goes aside under its name
// with "~" and the new file takes its place in the same attempt.
TEST(ApplyUpdateOnWindows, ARunningProgramIsRenamedAsideAndReplaced) {
  ApplyFolder folder;
  Children children;
  const fs::path program = folder.path() / "bin" / "runner.exe";
  const uint32_t runner = children.start(program, "wait");
  ASSERT_NE(runner, 0u);
  folder.plan(u"bin/runner.exe", "new program");
  const std::string target = utf8(folder.file(u"bin/runner.exe"));
  EXPECT_EQ(folder.apply("{}"), std::vector<std::string>{"Replaced. " + target});
  EXPECT_EQ(readFile(program), "new program");
  EXPECT_EQ(readFile(fs::path(program).concat("~")), ownBytes());
  EXPECT_FALSE(children.hasEnded(runner));
}

}  // namespace
