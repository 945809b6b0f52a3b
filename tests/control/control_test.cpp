/*
 * Shared process, pipe and service tests for both platforms, driven by re-running this same test
 * program as a child. When the child-mode variable is set, the program turns into that child
 * during static initialisation, before any test runs. startChild sets the variable through a
 * ChildMode only around createProcess, so the child inherits it and this process does not keep it.
 * Each test that starts a child puts a ChildGuard on its wProcessInformation, so that a failed
 * assertion still kills and reaps the child. waitForChild is the normal end and yields the exit
 * code or kKilledEnd.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/control.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/format.h"
#include "support/text.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait_until.h"
#include "tests/control/control_test.h"

namespace {

// Started in a child mode, this program acts as the child before any test runs: during static
// initialisation, so it sets the counter frequency that the library's own initialiser may not have yet.
const bool childModeChecked = [] {
  // With the variable unset this is an ordinary test run; runChildMode returns for kinds it does
  // not know, and the tests then run as usual.
  if (const char* mode = std::getenv(kChildModeVariable)) {
    CounterFrequency = queryCounterFrequency();
    runChildMode(mode);
  }
  return true;
}();

// A linear scan of a fresh listProcesses snapshot; nullopt when the id is not listed, for instance
// once the process has been reaped.
std::optional<ProcessEntry> findProcess(uint32_t processId) {
  for (const auto& entry : listProcesses()) {
    if (entry.processId == processId) return entry;
  }
  return std::nullopt;
}

// Splits on either separator. When there is none, find_last_of gives npos and npos + 1 wraps to 0,
// so "a.exe" comes back whole; "C:\\x\\a.exe" gives "a.exe".
std::u16string fileNameOf(const std::u16string& path) { return path.substr(path.find_last_of(u"/\\") + 1); }

// An id that no process has on either system.
constexpr uint32_t kNoSuchProcess = 0x7FFFFFF0;

// Adding our process id keeps names from different test runs apart, so a leftover server from
// another run is not reached.
std::u16string uniqueName(std::u16string_view purpose) {
  return formatText(u"orx-control-{}-{}", purpose, currentProcessId());
}

}  // namespace

// The stream is a temporary, so it is flushed and closed at the end of its statement, before the
// rename makes the whole text appear under the final name.
void writeRecord(const std::filesystem::path& file, const std::string& text) {
  const auto staging = std::filesystem::path(file).concat(".part");
  std::ofstream(staging, std::ios::binary) << text;
  std::filesystem::rename(staging, file);
}

wProcessInformation startChild(const std::string& mode, std::u16string_view arguments, std::u16string_view directory,
                               uint32_t flags) {
  // The mode variable is set only for the lifetime of this object, which covers the createProcess
  // call the child inherits its environment from.
  const ChildMode childMode(mode);
  wProcessInformation child;
  const wStartupInfo hidden{kStartfUseShowWindow, kShowHide};
  // EXPECT rather than ASSERT, since this function returns a value; the caller checks processId.
  EXPECT_EQ(createProcess(executablePath(), arguments, flags, directory, hidden, child), 0u);
  return child;
}

wNativeWindow waitForMainWindow(uint32_t processId) {
  wNativeWindow window = kNoWindow;
  // The predicate stores each lookup, so window keeps kNoWindow if waitUntil gives up.
  waitUntil([&] { return (window = findMainWindow(processId)) != kNoWindow; });
  return window;
}

// Holds a reference, so it sees the state the test left the child in. Nothing is left to end when
// process is kNoProcess; otherwise it kills and then reaps the child.
ChildGuard::~ChildGuard() {
  if (child_.process == kNoProcess) return;
  ProcessEntry entry;
  entry.processId = child_.processId;
  killProcess(entry);
  waitForChild(child_);
}

TEST(Processes, TheListShowsAChildWithItsImageAndParent) {
  wProcessInformation child = startChild("wait");
  const ChildGuard guard(child);
  ASSERT_NE(child.processId, 0u);
  const auto entry = findProcess(child.processId);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->imageName, fileNameOf(executablePath()));
  EXPECT_EQ(entry->parentProcessId, currentProcessId());
  EXPECT_GE(entry->threadCount, 1u);
  EXPECT_EQ(killProcess(*entry), 0u);
  EXPECT_EQ(waitForChild(child), kKilledEnd);
}

// Three sleeping threads are sampled while they run. They are stopped and joined before any
// ASSERT, because leaving a joinable std::thread behind would terminate the program.
TEST(Processes, TheListCountsOurThreads) {
  const auto before = findProcess(currentProcessId());
  ASSERT_TRUE(before.has_value());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int index = 0; index < 3; ++index) {
    threads.emplace_back([&] {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  const auto during = findProcess(currentProcessId());
  stop = true;
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(during.has_value());
  // GE rather than EQ: other threads of the test program may come and go meanwhile.
  EXPECT_GE(during->threadCount, before->threadCount + 3);
}

TEST(Processes, KillingEndsTheProcessBeforeItReturns) {
  wProcessInformation child = startChild("wait");
  const ChildGuard guard(child);
  ASSERT_NE(child.processId, 0u);
  ProcessEntry entry;
  entry.processId = child.processId;
  EXPECT_EQ(killProcess(entry), 0u);
  EXPECT_EQ(waitForChild(child), kKilledEnd);
}

TEST(Processes, AProcessThatIsGoneCannotBeOpened) {
  ProcessEntry gone;
  gone.processId = kNoSuchProcess;
  // An id that no process has must fail to open both for killing and for closing.
  EXPECT_EQ(killProcess(gone), kErrorInvalidParameter);
  EXPECT_EQ(closeProcess(gone, kNoWindow), wCloseOutcome::NotOpened);
}

TEST(Processes, ALaunchedProgramStartsInTheGivenFolder) {
  TempDir folder;
  const auto record = folder.path() / "start.txt";
  // The record path goes in the mode and the folder as the working directory; the child writes its
  // cwd line and exits with 0.
  wProcessInformation child = startChild("record:" + toUtf8(record.u16string()), u"", folder.path().u16string());
  const ChildGuard guard(child);
  ASSERT_NE(child.processId, 0u);
  EXPECT_NE(child.process, kNoProcess);
  EXPECT_EQ(waitForChild(child), 0u);
  const std::string recorded = readFile(record);
  EXPECT_NE(recorded.find("cwd=" + toUtf8(folder.path().u16string()) + "\n"), std::string::npos) << recorded;
}

TEST(Processes, AMissingProgramOrFolderIsReported) {
  TempDir folder;
  const struct {
    std::u16string exe;
    std::u16string directory;
    uint32_t error;
  } cases[] = {
      {folder.file(u"missing.exe"), folder.path().u16string(), kErrorFileNotFound},
      {executablePath(), folder.file(u"missing"), kErrorDirectory},
  };
  // Each case must fail with its own error and leave processId at 0.
  for (const auto& test : cases) {
    wProcessInformation info;
    EXPECT_EQ(createProcess(test.exe, u"-x", kCreateNoWindow, test.directory,
                            wStartupInfo{kStartfUseShowWindow, kShowHide}, info),
              test.error)
        << toUtf8(test.exe) << " in " << toUtf8(test.directory);
    EXPECT_EQ(info.processId, 0u);
  }
}

TEST(Pipes, TheServerSeesTheConnectAndTheCallbackRunsOnce) {
  const std::u16string name = uniqueName(u"pipe");
  PipeServer server(name);
  ASSERT_TRUE(server.listening());
  int calls = 0;
  // The callback runs on the notifying side once the server has taken the connection; calls counts
  // that it ran exactly once.
  EXPECT_EQ(notifyPipe(name, {}, [&] { ++calls; }), wPipeOutcome::Notified);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(server.sawClient());
}

TEST(Pipes, APipeNobodyServesIsPassedOver) {
  bool called = false;
  EXPECT_EQ(notifyPipe(uniqueName(u"nobody"), {}, [&] { called = true; }), wPipeOutcome::NotListening);
  EXPECT_FALSE(called);
}

// A name that would climb out of the pipe namespace is refused before anything is opened.
TEST(Pipes, NamesLeavingThePipeNamespaceAreRefused) {
  // The empty name is refused too, not only names with dot segments or separators of either kind.
  for (const std::u16string name : {u"", u".", u"..", u"..\\x", u"a\\..\\..\\C:\\file", u"a/../b", u"x/."}) {
    bool called = false;
    EXPECT_EQ(notifyPipe(name, {}, [&] { called = true; }), wPipeOutcome::NotListening) << toUtf8(name);
    EXPECT_FALSE(called);
  }
}

TEST(Services, AMissingServiceIsReportedAsSuch) {
  EXPECT_EQ(stopService(u"OrxNoSuchService"), kErrorServiceDoesNotExist);
  EXPECT_EQ(startService(u"OrxNoSuchService"), kErrorServiceDoesNotExist);
}
