/*
 * The POSIX half of the control tests, covering process launching on Linux, X11 main windows,
 * pipes and services under init scripts or systemd. runChildMode splits the mode at its first
 * colon into a kind and a file and then sleeps, records how it was started, drives services, or
 * hands over to showWindows. recordStart reads /proc for the child's arguments, directory,
 * standard streams, session, leftover descriptors and signal masks, and writes them in one
 * writeRecord. Tests start children, read these records and compare them with what createProcess
 * should give. waitForChild maps wait statuses to the shared codes.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "control/control.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/format.h"
#include "support/text.h"
#include "tests/common/init_script_service.h"
#include "tests/common/temp_dir.h"
#include "tests/common/virtual_display.h"
#include "tests/common/wait_until.h"
#include "tests/control/control_test.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// readlink does not add a terminator, so the returned length bounds the string; an error or an
// empty result gives "".
std::string linkTarget(const std::string& link) {
  char target[4096];
  const ssize_t length = readlink(link.c_str(), target, sizeof(target));
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// Descriptors from 3 up, by what they point at.
std::string inheritedDescriptors() {
  std::string found;
  // "?" stands for an unreadable listing, so a record cannot look like one with no leftovers.
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return "?";
  while (const dirent* entry = readdir(folder)) {
    // atoi gives 0 for "." and "..", so those fall under the check for descriptors 0 to 2. The
    // directory's own descriptor is skipped because the listing itself opened it.
    const int descriptor = atoi(entry->d_name);
    if (descriptor < 3 || descriptor == dirfd(folder)) continue;
    found += linkTarget(std::string("/proc/self/fd/") + entry->d_name) + ";";
  }
  closedir(folder);
  return found;
}

[[noreturn]] void sleepForever() {
  // pause returns after any handled signal; the loop keeps the child waiting until it is ended.
  for (;;) pause();
}

ProcessEntry entryOf(uint32_t processId) {
  ProcessEntry entry;
  entry.processId = processId;
  return entry;
}

// A process that exists and has not ended (a zombie has).
bool isAlive(uint32_t processId) {
  std::ifstream stat("/proc/" + std::to_string(processId) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

ChildMode::ChildMode(const std::string& mode) { setenv(kChildModeVariable, mode.c_str(), 1); }
ChildMode::~ChildMode() { unsetenv(kChildModeVariable); }

void recordStart(const fs::path& file) {
  std::string record;
  {
    std::ifstream commandLine("/proc/self/cmdline", std::ios::binary);
    // cmdline holds the arguments separated and ended by NUL, so each getline yields one argument,
    // starting with the program path.
    for (std::string argument; std::getline(commandLine, argument, '\0');) record += "arg=" + argument + "\n";
  }
  record += "cwd=" + fs::current_path().string() + "\n";
  record += "stdin=" + linkTarget("/proc/self/fd/0") + "\n";
  record += "stdout=" + linkTarget("/proc/self/fd/1") + "\n";
  record += "stderr=" + linkTarget("/proc/self/fd/2") + "\n";
  // getsid(0) equals our pid only when this process leads its own session.
  record += std::string("session=") + (getsid(0) == getpid() ? "own" : "inherited") + "\n";
  record += "inherited=" + inheritedDescriptors() + "\n";
  // The standard signals only: glibc keeps its own real-time ones (32 and 33) as it likes.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) != 0 && line.rfind("SigIgn:", 0) != 0) continue;
    // Keeps the 7-character label. The hex mask starts after the tab at index 8. The result prints
    // as "SigBlk:0" when no standard signal is set.
    record += fmt::format("{}{:x}\n", line.substr(0, 7), std::stoull(line.substr(8), nullptr, 16) & 0x7FFFFFFF);
  }
  writeRecord(file, record);
}

void runChildMode(const std::string& mode) {
  const size_t colon = mode.find(':');
  const std::string kind = mode.substr(0, colon);
  // Without a colon the file stays empty, as for "wait".
  const fs::path file = colon == std::string::npos ? fs::path() : fs::path(mode.substr(colon + 1));
  if (kind == "wait") sleepForever();
  if (kind == "record") {
    recordStart(file);
    // _exit ends the child at once from within static initialisation, without running exit
    // handlers or flushing stdio.
    _exit(0);
  }
  // Starts and stops a unit twice and a missing one once, writing the results.
  if (kind == "systemd") {
    // The results are in call order: start twice, stop twice, then stop a unit that does not
    // exist.
    const uint32_t results[] = {startService(u"orx-unit"), startService(u"orx-unit"), stopService(u"orx-unit"),
                                stopService(u"orx-unit"), stopService(u"orx-missing")};
    writeRecord(file, fmt::format("{}", fmt::join(results, " ")));
    _exit(0);
  }
  // Stops the service named by the first argument as the user nobody; the result is the exit code.
  if (kind == "stop-as-nobody") {
    std::ifstream commandLine("/proc/self/cmdline", std::ios::binary);
    std::string program;
    std::string service;
    std::getline(commandLine, program, '\0');
    std::getline(commandLine, service, '\0');
    // The group is dropped before the user, since setgid would no longer be allowed after setuid.
    // If either fails, 255 is returned instead of a stopService code.
    const bool dropped = setgid(65534) == 0 && setuid(65534) == 0;
    _exit(dropped ? static_cast<int>(stopService(fromUtf8(service))) : 255);
  }
  if (kind == "window" || kind == "deaf-window" || kind == "hidden-windows") {
    showWindows(kind, file);
  }
}

// A SIGKILL end maps to kKilledEnd. Any other signal maps to 0x80000000 with the signal number,
// for example SIGTERM (15) gives 0x8000000F. A normal end returns the exit status.
uint32_t waitForChild(wProcessInformation& child) {
  int status = 0;
  waitpid(static_cast<pid_t>(child.processId), &status, 0);
  closeProcessInformation(child);
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? kKilledEnd : 0x80000000u | WTERMSIG(status);
  return static_cast<uint32_t>(WEXITSTATUS(status));
}

uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

// The Windows command-line rules, as a launched program sees them in its argv.
TEST(Processes, ArgumentsAreSplitByTheWindowsCommandLineRules) {
  struct Case {
    std::u16string arguments;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {u"", {}},
      {u"-x -y", {"-x", "-y"}},
      {u"  a \t b  ", {"a", "b"}},
      {u"\"a b\" c", {"a b", "c"}},
      {u"\"\"", {""}},
      {u"a\\b c\\\\d", {"a\\b", "c\\\\d"}},
      {u"\\\"a\\\"", {"\"a\""}},
      {u"a\\\\\"b c\"", {"a\\b c"}},
      {u"a\\\\\\\"b", {"a\\\"b"}},
      {u"a\"b\"\" c d", {"ab\" c d"}},
      {u"\"unterminated arg", {"unterminated arg"}},
      {u"x\"y z\"w", {"xy zw"}},
      {u"--dir=$(id) ;ls |cat", {"--dir=$(id)", ";ls", "|cat"}},
      {u"\u00e9t\u00e9 \"\u65e5\u672c \u8a9e\"", {"\u00e9t\u00e9", "\u65e5\u672c \u8a9e"}},
  };
  // The record is removed before each case, so a file left from the case before cannot pass for
  // this one.
  TempDir folder;
  for (const auto& test : cases) {
    const auto record = folder.path() / "start.txt";
    std::error_code ignored;
    fs::remove(record, ignored);
    wProcessInformation child = startChild("record:" + record.string(), test.arguments);
    const ChildGuard guard(child);
    ASSERT_EQ(waitForChild(child), 0u);
    // argv[0] is the executable path; only the arg lines before "cwd=" are compared.
    std::string expected = "arg=" + toUtf8(executablePath()) + "\n";
    for (const auto& argument : test.argv) expected += "arg=" + argument + "\n";
    const std::string recorded = readFile(record);
    EXPECT_EQ(recorded.substr(0, recorded.find("cwd=")), expected) << toUtf8(test.arguments);
  }
}

// The launched program leads a session of its own and gets none of the updater's descriptors nor its
// blocked or ignored signals; it keeps the updater's output unless it is to run without a window.
TEST(Processes, ALaunchedProgramInheritsOnlyItsStandardStreams) {
  TempDir folder;
  const auto leak = folder.path() / "not inherited";
  // Opened without close-on-exec, so it would pass to a child unless createProcess closes it.
  const int open = ::open(leak.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(open, 0);
  const std::string ourOutput = linkTarget("/proc/self/fd/1");
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigset_t previousMask;
  // SIGUSR2 is blocked and SIGPIPE ignored here, so the child's "SigBlk:0\nSigIgn:0" shows that
  // createProcess resets both. Both are restored after the loop.
  pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
  const auto previousPipe = signal(SIGPIPE, SIG_IGN);
  for (const uint32_t flags : {kCreateNoWindow, kCreateNewConsole}) {
    // One record per flag value keeps the two runs apart.
    const auto record = folder.path() / ("start" + std::to_string(flags) + ".txt");
    wProcessInformation child = startChild("record:" + record.string(), u"", u"", flags);
    const ChildGuard guard(child);
    ASSERT_EQ(waitForChild(child), 0u);
    const std::string recorded = readFile(record);
    EXPECT_NE(recorded.find("stdin=/dev/null\n"), std::string::npos) << recorded;
    // kCreateNoWindow sends output to /dev/null; kCreateNewConsole keeps the updater's stdout.
    const std::string output = flags == kCreateNoWindow ? "/dev/null" : ourOutput;
    EXPECT_NE(recorded.find("stdout=" + output + "\nstderr=" + output + "\n"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("session=own\n"), std::string::npos) << recorded;
    EXPECT_EQ(recorded.find(leak.string()), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("SigBlk:0\nSigIgn:0\n"), std::string::npos) << recorded;
  }
  signal(SIGPIPE, previousPipe);
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  close(open);
}

TEST(Processes, ProgramsThatCannotRunGiveTheirCodes) {
  TempDir folder;
  const auto plain = folder.write(u"plain", "#!/bin/sh\n");
  const auto garbage = folder.write(u"garbage", "not a program");
  // Only garbage is given execute permission, so it fails on its format, while plain keeps the
  // permissions folder.write gave it.
  fs::permissions(garbage, fs::perms::owner_all);
  const struct {
    std::u16string exe;
    uint32_t error;
  } cases[] = {
      {folder.file(u"missing"), kErrorFileNotFound},
      {plain.u16string(), kErrorAccessDenied},
      {garbage.u16string(), kErrorBadExeFormat},
  };
  for (const auto& test : cases) {
    wProcessInformation info;
    EXPECT_EQ(createProcess(test.exe, u"", kCreateNoWindow, u"", {}, info), test.error) << toUtf8(test.exe);
  }
}

// The image name is the executable's file name as it was started, also once the file is deleted.
TEST(Processes, TheImageNameIsTheExecutablesFileName) {
  TempDir folder;
  // A name with a space, parentheses and a non-ASCII letter, so the image name cannot come from
  // splitting a command line.
  const fs::path copy = folder.path() / "sl\u00e9eper (1)";
  fs::copy_file("/bin/sleep", copy);
  wProcessInformation child;
  ASSERT_EQ(createProcess(copy.u16string(), u"600", kCreateNoWindow, u"", {}, child), 0u);
  const ChildGuard guard(child);
  const auto imageOf = [&] {
    for (const auto& entry : listProcesses()) {
      if (entry.processId == child.processId) return entry.imageName;
    }
    return std::u16string();
  };
  EXPECT_EQ(imageOf(), copy.filename().u16string());
  // The same name must be reported after the file is deleted.
  fs::remove(copy);
  EXPECT_EQ(imageOf(), copy.filename().u16string());
  EXPECT_EQ(killProcess(entryOf(child.processId)), 0u);
  EXPECT_EQ(waitForChild(child), kKilledEnd);
}

TEST(Windows, WithoutADisplayNoProcessHasAMainWindow) {
  const char* previous = getenv("DISPLAY");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  // An empty value, ":987", and an unset variable each give no main window. The caller's DISPLAY
  // is put back afterwards.
  for (const char* display : {"", ":987"}) {
    setenv("DISPLAY", display, 1);
    EXPECT_EQ(findMainWindow(currentProcessId()), kNoWindow) << display;
  }
  unsetenv("DISPLAY");
  EXPECT_EQ(findMainWindow(currentProcessId()), kNoWindow);
  if (saved) setenv("DISPLAY", saved->c_str(), 1);
}

TEST(Windows, ARealX11ProgramIsClosedThroughItsMainWindow) {
  VirtualDisplay display;
  if (!display.running()) GTEST_SKIP() << "needs Xvfb";
  if (access("/usr/bin/xterm", X_OK) != 0) GTEST_SKIP() << "needs xterm";
  wProcessInformation xterm;
  ASSERT_EQ(createProcess(u"/usr/bin/xterm", u"-e sleep 600", kCreateNoWindow, u"", {}, xterm), 0u);
  const ChildGuard guard(xterm);
  const wNativeWindow window = waitForMainWindow(xterm.processId);
  ASSERT_NE(window, kNoWindow);
  // Our own process, which has no window, is checked against the same display.
  EXPECT_EQ(findMainWindow(currentProcessId()), kNoWindow);
  EXPECT_EQ(closeProcess(entryOf(xterm.processId), window), wCloseOutcome::Ended);
  EXPECT_EQ(waitForChild(xterm), 0u);
}

TEST(Windows, TheProgramGetsTheCloseMessageAndThenTheUpdatesOwn) {
  VirtualDisplay display;
  if (!display.running()) GTEST_SKIP() << "needs Xvfb";
  TempDir folder;
  const auto record = folder.path() / "messages.txt";
  wProcessInformation child = startChild("window:" + record.string());
  const ChildGuard guard(child);
  const wNativeWindow window = waitForMainWindow(child.processId);
  ASSERT_NE(window, kNoWindow);
  EXPECT_EQ(closeProcess(entryOf(child.processId), window), wCloseOutcome::Ended);
  EXPECT_EQ(waitForChild(child), 0u);
  // The close protocol message comes first, then the update's own message, each with zero data, in
  // the order the child recorded them.
  EXPECT_EQ(readFile(record), "WM_PROTOCOLS WM_DELETE_WINDOW 0 0\n_ORX_WINDOW_MESSAGE 25095 0 0\n");
}

TEST(Windows, HiddenAndOwnedWindowsAreNotMainWindows) {
  VirtualDisplay display;
  if (!display.running()) GTEST_SKIP() << "needs Xvfb";
  TempDir folder;
  const auto shown = folder.path() / "shown";
  wProcessInformation child = startChild("hidden-windows:" + shown.string());
  const ChildGuard guard(child);
  // The file appears only once the child has created both windows, so the check that follows
  // cannot run too early.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(shown); }));
  EXPECT_EQ(findMainWindow(child.processId), kNoWindow);
  // Once the owner is shown it is the main window, not the window it owns.
  kill(static_cast<pid_t>(child.processId), SIGUSR1);
  // The window the child wrote and the one findMainWindow now reports must match as decimal text.
  EXPECT_EQ(std::to_string(waitForMainWindow(child.processId)), readFile(shown));
}

TEST(Windows, AProgramThatIgnoresTheMessagesKeepsRunning) {
  VirtualDisplay display;
  if (!display.running()) GTEST_SKIP() << "needs Xvfb";
  TempDir folder;
  wProcessInformation child = startChild("deaf-window:" + (folder.path() / "ready").string());
  const ChildGuard guard(child);
  const wNativeWindow window = waitForMainWindow(child.processId);
  ASSERT_NE(window, kNoWindow);
  // A window that reads no events leaves closeProcess with StillRunning; the child is then killed
  // so the guard finds nothing to do.
  EXPECT_EQ(closeProcess(entryOf(child.processId), window), wCloseOutcome::StillRunning);
  EXPECT_TRUE(isAlive(child.processId));
  EXPECT_EQ(killProcess(entryOf(child.processId)), 0u);
  EXPECT_EQ(waitForChild(child), kKilledEnd);
}

// Nothing in a name can act as an option, a path or a pattern for systemctl or the init scripts.
// A listener that takes the connection and then neither sends nor closes held the zero-byte read for
// good; the notification now ends after its wait.
TEST(Pipes, AListenerThatNeverAnswersIsLeftAfterTheWait) {
  const std::string name = "orx-silent-" + std::to_string(getpid());
  const int listener = listenOnPipe(name);
  ASSERT_GE(listener, 0);
  int calls = 0;
  // The notification must still count as Notified and run the callback once although the listener
  // never answers.
  EXPECT_EQ(notifyPipe(fromUtf8(name), {}, [&] { ++calls; }), wPipeOutcome::Notified);
  EXPECT_EQ(calls, 1);
  // The listener is closed only after the notification returned.
  close(listener);
}

TEST(Services, NamesThatAreNotPlainNamesAreRefused) {
  for (const std::u16string name : {u"", u"-h", u"--help", u".hidden", u"../../bin/sh", u"a/b", u"a b", u"a*",
                                    u"a;b", u"caf\u00e9", u"a\\b", u"$(id)"}) {
    // Each name is refused before anything is run, by both operations alike.
    EXPECT_EQ(stopService(name), kErrorInvalidName) << toUtf8(name);
    EXPECT_EQ(startService(name), kErrorInvalidName) << toUtf8(name);
  }
}

TEST(Services, AnInitScriptServiceIsStartedAndStopped) {
  if (!InitScriptService::available()) GTEST_SKIP() << "needs root, /etc/init.d and no systemd";
  InitScriptService service;
  EXPECT_EQ(startService(service.name()), 0u);
  // The daemon pid is read after start so the test can watch it die after stop.
  const uint32_t daemon = service.daemon();
  ASSERT_NE(daemon, 0u);
  EXPECT_TRUE(isAlive(daemon));
  EXPECT_EQ(startService(service.name()), kErrorServiceAlreadyRunning);
  EXPECT_EQ(stopService(service.name()), 0u);
  EXPECT_TRUE(waitUntil([&] { return !isAlive(daemon); }));
  EXPECT_EQ(stopService(service.name()), kErrorServiceNotActive);
  // Each change asks for the state first and stops asking once the state is there; an unneeded one runs
  // nothing but the status.
  const std::string calls = service.calls();
  // rfind at 0 tests for a prefix: the log must begin with a status check, the start, and a status
  // check that saw it running.
  EXPECT_EQ(calls.rfind("status /\nstart /\nstatus /\n", 0), 0u) << calls;
  std::string changes;
  // at walks from one line start to the next, skipping newlines. Every call not starting with
  // "status" is collected, so the two needed changes appear and nothing else does.
  for (size_t at = 0; (at = calls.find_first_not_of('\n', at)) != std::string::npos; at = calls.find('\n', at)) {
    const std::string call = calls.substr(at, calls.find('\n', at) - at);
    if (call.rfind("status", 0) != 0) changes += call + "\n";
  }
  EXPECT_EQ(changes, "start /\nstop /\n");
}

TEST(Services, OnlyRootControlsInitScriptServices) {
  if (!InitScriptService::available()) GTEST_SKIP() << "needs root, /etc/init.d and no systemd";
  InitScriptService service;
  ASSERT_EQ(startService(service.name()), 0u);
  // The service name becomes the child's argument; its exit code is stopService's result as
  // nobody.
  wProcessInformation child = startChild("stop-as-nobody", service.name());
  const ChildGuard guard(child);
  EXPECT_EQ(waitForChild(child), kErrorAccessDenied);
  // The denied stop must leave the daemon running; root then stops it.
  EXPECT_TRUE(isAlive(service.daemon()));
  EXPECT_EQ(stopService(service.name()), 0u);
}

namespace {

// Runs unshare with the arguments and returns its wait status.
template <size_t Count>
int runUnshare(const char* (&arguments)[Count]) {
  pid_t child = 0;
  // The argument array must end with nullptr. Returns -1 when unshare cannot be started, else the
  // raw wait status, which is 0 only for a clean exit.
  if (posix_spawn(&child, "/usr/bin/unshare", nullptr, nullptr, const_cast<char**>(arguments), environ) != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

}  // namespace

// systemd is not running here: the test gives a child a mount namespace of its own in which
// /run/systemd/system exists and systemctl is a script that keeps one unit's state in a file.
TEST(Services, UnderSystemdTheUnitsAreControlledWithSystemctl) {
  // systemctl must exist only so that there is a file to bind the script over.
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 || access("/usr/bin/systemctl", F_OK) != 0) {
    GTEST_SKIP() << "needs root, unshare and a systemctl to stand in for";
  }
  TempDir folder;
  const std::string state = (folder.path() / "state").string();
  const std::string calls = (folder.path() / "calls").string();
  writeRecord(state, "inactive\n");
  const auto systemctl = folder.write(u"systemctl",
                                      "#!/bin/sh\n"
                                      "echo \"$*\" >> '" + calls + "'\n"
                                      "case \"$1 $2 $4\" in\n"
                                      "  'show --property=LoadState orx-unit.service') echo LoadState=loaded ;;\n"
                                      "  'show --property=LoadState '*) echo LoadState=not-found ;;\n"
                                      "  'show --property=ActiveState orx-unit.service') echo ActiveState=$(cat '" +
                                          state + "') ;;\n"
                                      "  '--no-block start orx-unit.service') echo active > '" + state + "' ;;\n"
                                      "  '--no-block stop orx-unit.service') echo inactive > '" + state + "' ;;\n"
                                      "  *) exit 1 ;;\n"
                                      "esac\n");
  fs::permissions(systemctl, fs::perms::owner_all);
  const std::string results = (folder.path() / "results").string();
  const std::string program = toUtf8(executablePath());
  // Set before spawning, so the program exec'd inside the namespace inherits it and runs the
  // systemd child mode.
  const ChildMode mode("systemd:" + results);
  // Inside the private mount namespace, $0 is the script and $1 this program: the script covers
  // systemctl, /run is replaced by a tmpfs holding /run/systemd/system, and then the program runs.
  const char* arguments[] = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                             "mount --bind \"$0\" /usr/bin/systemctl && mount -t tmpfs tmpfs /run && "
                             "mkdir -p /run/systemd/system && exec \"$1\"",
                             systemctl.c_str(), program.c_str(), nullptr};
  const char* probe[] = {"unshare", "--mount", "--propagation", "private", "/bin/true", nullptr};
  // The probe tells a host that cannot make mount namespaces apart from a failure of the code
  // under test.
  if (runUnshare(probe) != 0) GTEST_SKIP() << "no mount namespace can be made here";
  ASSERT_EQ(runUnshare(arguments), 0);
  EXPECT_EQ(readFile(results), "0 1056 0 1062 1060");
  const std::string load = "show --property=LoadState -- orx-unit.service\n";
  const std::string active = "show --property=ActiveState -- orx-unit.service\n";
  // Each operation asks for the load state and the active state; a needed change issues a
  // --no-block command and reads the state again. The missing unit stops after its load state.
  EXPECT_EQ(readFile(calls), load + active + "--no-block start -- orx-unit.service\n" + active +  // started
                                 load + active +                                                 // running
                                 load + active + "--no-block stop -- orx-unit.service\n" + active +  // stopped
                                 load + active +                                                 // not active
                                 "show --property=LoadState -- orx-missing.service\n");
}
