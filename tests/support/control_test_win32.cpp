/*
 * Windows side of the process test helpers, with a test of how a child's command line is built. A
 * mode is passed to a child through an environment variable held by ChildMode; in the child,
 * runChildMode either sleeps forever or writes its command line and current folder to a file and
 * exits with 0. waitForChild blocks until a child ends and returns its exit code. PipeServer
 * creates one named pipe and waits for a client on its own thread; sawClient and the destructor
 * both join that thread.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/control.h"
#include "support/files.h"
#include "support/format.h"
#include "support/text.h"
#include "support/wide.h"
#include "tests/common/temp_dir.h"
#include "tests/support/control_test.h"

// The variable is set for the object's lifetime; passing nullptr in the destructor deletes it.
ChildMode::ChildMode(const std::string& mode) { SetEnvironmentVariableA(kChildModeVariable, mode.c_str()); }
ChildMode::~ChildMode() { SetEnvironmentVariableA(kChildModeVariable, nullptr); }

// Writes "line=<command line>\ncwd=<current folder>\n", the format the test cuts at "\ncwd=".
void recordStart(const std::filesystem::path& file) {
  wchar_t folder[MAX_PATH + 1] = {};
  GetCurrentDirectoryW(MAX_PATH + 1, folder);
  writeRecord(file, "line=" + toUtf8(fromWide(GetCommandLineW())) + "\ncwd=" + toUtf8(fromWide(folder)) + "\n");
}

// The mode is "kind:argument", "record:C:\x\start.txt" for instance; "wait" only ends when the
// process is killed, and any other kind returns to the caller.
void runChildMode(const std::string& mode) {
  const size_t colon = mode.find(':');
  const std::string kind = mode.substr(0, colon);
  if (kind == "wait") Sleep(INFINITE);
  if (kind == "record") {
    recordStart(std::filesystem::path(fromUtf8(mode.substr(colon + 1))));
    ExitProcess(0);
  }
}

// Waits with no timeout, then closes the child's handles, so the child must not be used
// afterwards.
uint32_t waitForChild(wProcessInformation& child) {
  WaitForSingleObject(child.process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.process, &code);
  closeProcessInformation(child);
  return code;
}

uint32_t currentProcessId() { return GetCurrentProcessId(); }

struct PipeServer::Native {
  std::u16string path;
  HANDLE pipe = INVALID_HANDLE_VALUE;
};

// A single-instance, blocking byte pipe; a client that connects between creation and
// ConnectNamedPipe shows up as ERROR_PIPE_CONNECTED and still counts.
PipeServer::PipeServer(const std::u16string& name) : native_(std::make_unique<Native>()) {
  native_->path = formatText(u"\\\\.\\pipe\\{}", name);
  native_->pipe = CreateNamedPipeW(wide(native_->path), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0,
                                   nullptr);
  listening_ = native_->pipe != INVALID_HANDLE_VALUE;
  if (!listening_) return;
  thread_ = std::thread([this] {
    sawClient_ = ConnectNamedPipe(native_->pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    DisconnectNamedPipe(native_->pipe);
  });
}

// Opening the pipe itself ends a wait no client answered, so join cannot block; the handle is
// closed only after the join.
PipeServer::~PipeServer() {
  if (thread_.joinable()) {
    // Lets a wait that no client answered end.
    const HANDLE self =
        CreateFileW(wide(native_->path), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    thread_.join();
    if (self != INVALID_HANDLE_VALUE) CloseHandle(self);
  }
  if (native_->pipe != INVALID_HANDLE_VALUE) CloseHandle(native_->pipe);
}

// Blocks until the thread has seen a client, so call it only once a client has connected.
bool PipeServer::sawClient() {
  if (thread_.joinable()) thread_.join();
  return sawClient_;
}

// The command line is the quoted executable path, then the arguments exactly as given.
TEST(Processes, TheCommandLineIsTheQuotedPathAndTheArguments) {
  TempDir folder;
  // The second argument string has a quoted space, a double space and an escaped quote, which must
  // reach the child unchanged.
  for (const std::u16string arguments : {u"", u"-x \"a b\"  c\\\"d -y"}) {
    const auto record = folder.path() / "start.txt";
    wProcessInformation child = startChild("record:" + toUtf8(record.u16string()), arguments);
    const ChildGuard guard(child);
    ASSERT_EQ(waitForChild(child), 0u);
    const std::u16string line = formatText(u"\"{}\"", executablePath()) + (arguments.empty() ? u"" : u" " + arguments);
    // Only the line= part is compared; the cwd= part is cut off at "\ncwd=".
    EXPECT_EQ(readFile(record).substr(0, readFile(record).find("\ncwd=")), "line=" + toUtf8(line));
    std::filesystem::remove(record);
  }
}
