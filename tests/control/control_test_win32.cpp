/*
 * The Windows half of the control tests. ChildMode uses the process environment, and recordStart
 * keeps the raw command line and current directory. The "window" and "hidden-windows" child modes
 * create windows from one registered class whose procedure records messages. A thread message loop
 * lets the parent show a hidden window with WM_APP. waitForChild returns the process exit code,
 * and the tests compare the child's records with the expected command line and message order.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "control/control.h"
#include "support/files.h"
#include "support/format.h"
#include "support/text.h"
#include "support/wide.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait_until.h"
#include "tests/control/control_test.h"

namespace {

constexpr wchar_t kWindowClass[] = L"OrxControlTest";
// Shared with the window procedure: the messages so far and the file they go into.
std::string receivedMessages;
std::filesystem::path messagesFile;

// Keeps the window open on WM_CLOSE, so that the update's own message still arrives, and ends on that.
LRESULT CALLBACK recordMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Returning 0 without DefWindowProcW keeps the window from being destroyed, so the update's
  // message can still arrive.
  if (message == WM_CLOSE) {
    receivedMessages += "WM_CLOSE\n";
    return 0;
  }
  if (message == kUpdateCloseMessage) {
    receivedMessages += fmt::format("0x{:04X} {} {}\n", message, wParam, lParam);
    writeRecord(messagesFile, receivedMessages);
    // The messages are written before exiting, and exit code 0 tells the test that the expected
    // path ended the child.
    ExitProcess(0);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND createWindow(bool visible, HWND owner) {
  // The class is registered once, on the first call, and reused by every later window.
  static const ATOM windowClass = [] {
    WNDCLASSW description{};
    description.lpfnWndProc = recordMessage;
    description.hInstance = GetModuleHandleW(nullptr);
    description.lpszClassName = kWindowClass;
    return RegisterClassW(&description);
  }();
  const HWND window = CreateWindowExW(0, MAKEINTATOM(windowClass), L"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, owner,
                                      nullptr, GetModuleHandleW(nullptr), nullptr);
  if (visible) ShowWindow(window, SW_SHOWNORMAL);
  return window;
}

// The window child modes: "window" (a main window whose messages go into the file) and
// "hidden-windows" (a hidden window and a visible one it owns; writes the hidden one's handle into the
// file, and shows it when its thread gets WM_APP).
[[noreturn]] void showWindows(const std::string& kind, const std::filesystem::path& file) {
  HWND hidden = nullptr;
  if (kind == "window") {
    messagesFile = file;
    createWindow(true, nullptr);
  } else {
    hidden = createWindow(false, nullptr);
    createWindow(true, hidden);
    // The hidden window's handle, in decimal, is what the test compares with findMainWindow.
    writeRecord(file, std::to_string(reinterpret_cast<uintptr_t>(hidden)));
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // A message posted to the thread has no window; for WM_APP the hidden owner is shown.
    if (message.hwnd == nullptr && message.message == WM_APP) ShowWindow(hidden, SW_SHOWNORMAL);
    DispatchMessageW(&message);
  }
  // The loop ends only on WM_QUIT or an error; exit code 1 sets that apart from the normal close
  // path.
  ExitProcess(1);
}

// wine shows windows only on a display (DISPLAY set to an X server).
bool windowsCanBeShown() {
  // A hidden window is created and destroyed just to learn whether windows can be made at all.
  const HWND window = createWindow(false, nullptr);
  if (window == nullptr) return false;
  DestroyWindow(window);
  return true;
}

}  // namespace

ChildMode::ChildMode(const std::string& mode) { SetEnvironmentVariableA(kChildModeVariable, mode.c_str()); }
ChildMode::~ChildMode() { SetEnvironmentVariableA(kChildModeVariable, nullptr); }

void recordStart(const std::filesystem::path& file) {
  // MAX_PATH + 1 characters, zero-filled, so the buffer stays terminated.
  wchar_t folder[MAX_PATH + 1] = {};
  GetCurrentDirectoryW(MAX_PATH + 1, folder);
  writeRecord(file, "line=" + toUtf8(fromWide(GetCommandLineW())) + "\ncwd=" + toUtf8(fromWide(folder)) + "\n");
}

void runChildMode(const std::string& mode) {
  const size_t colon = mode.find(':');
  const std::string kind = mode.substr(0, colon);
  // Sleeps until the child is ended.
  if (kind == "wait") Sleep(INFINITE);
  if (kind == "record") {
    recordStart(std::filesystem::path(fromUtf8(mode.substr(colon + 1))));
    ExitProcess(0);
  }
  if (kind == "window" || kind == "hidden-windows") {
    showWindows(kind, std::filesystem::path(fromUtf8(mode.substr(colon + 1))));
  }
}

uint32_t waitForChild(wProcessInformation& child) {
  // Waits without limit, then reads the exit code before the handles are released.
  WaitForSingleObject(child.process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.process, &code);
  closeProcessInformation(child);
  return code;
}

uint32_t currentProcessId() { return GetCurrentProcessId(); }

// The command line is the quoted executable path, then the arguments exactly as given.
TEST(Processes, TheCommandLineIsTheQuotedPathAndTheArguments) {
  TempDir folder;
  for (const std::u16string arguments : {u"", u"-x \"a b\"  c\\\"d -y"}) {
    const auto record = folder.path() / "start.txt";
    wProcessInformation child = startChild("record:" + toUtf8(record.u16string()), arguments);
    const ChildGuard guard(child);
    ASSERT_EQ(waitForChild(child), 0u);
    // The expected line is the quoted path, then a space and the arguments unchanged; with no
    // arguments there is no trailing space.
    const std::u16string line = formatText(u"\"{}\"", executablePath()) + (arguments.empty() ? u"" : u" " + arguments);
    EXPECT_EQ(readFile(record).substr(0, readFile(record).find("\ncwd=")), "line=" + toUtf8(line));
    std::filesystem::remove(record);
  }
}

TEST(Windows, TheProgramGetsTheCloseMessageAndThenTheUpdatesOwn) {
  if (!windowsCanBeShown()) GTEST_SKIP() << "no display to show windows on";
  TempDir folder;
  const auto record = folder.path() / "messages.txt";
  wProcessInformation child = startChild("window:" + toUtf8(record.u16string()));
  const ChildGuard guard(child);
  const wNativeWindow window = waitForMainWindow(child.processId);
  ASSERT_NE(window, kNoWindow);
  ProcessEntry entry;
  entry.processId = child.processId;
  EXPECT_EQ(closeProcess(entry, window), wCloseOutcome::Ended);
  EXPECT_EQ(waitForChild(child), 0u);
  // WM_CLOSE is kept first, then the update's message with zero data, as recordMessage formats it.
  EXPECT_EQ(readFile(record), "WM_CLOSE\n0x6207 0 0\n");
}

TEST(Windows, HiddenAndOwnedWindowsAreNotMainWindows) {
  if (!windowsCanBeShown()) GTEST_SKIP() << "no display to show windows on";
  TempDir folder;
  const auto shown = folder.path() / "shown";
  wProcessInformation child = startChild("hidden-windows:" + toUtf8(shown.u16string()));
  const ChildGuard guard(child);
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(shown); }));
  EXPECT_EQ(findMainWindow(child.processId), kNoWindow);
  // Once the owner is shown it is the main window, not the window it owns.
  PostThreadMessageW(child.threadId, WM_APP, 0, 0);
  EXPECT_EQ(std::to_string(reinterpret_cast<uintptr_t>(waitForMainWindow(child.processId))), readFile(shown));
}
