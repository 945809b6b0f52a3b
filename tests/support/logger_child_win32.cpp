/*
 * Runs one test of this program as a child whose stdout is an anonymous pipe. The parent holds the
 * read end open and never reads it, and terminates the child if it has not ended within a minute.
 */
#include <windows.h>

#include "support/files.h"
#include "support/text.h"
#include "support/wide.h"
#include "tests/support/logger_child.h"

namespace {
constexpr DWORD kChildLimitMilliseconds = 60000;
}

int runWithUnreadStandardOutput(const std::string& testName, const std::filesystem::path& folder) {
  SetEnvironmentVariableW(wide(fromUtf8(kChildFolderVariable)), folder.c_str());
  // Both pipe ends are created inheritable. The read end is then made non-inheritable, so only the
  // write end passes to the child.
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, &inherited, 0)) return -1;
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  const std::u16string program = executablePath();
  // The program path is quoted so that spaces in it do not split the command line.
  std::u16string commandLine =
      u"\"" + program + u"\" --gtest_filter=" + fromUtf8(testName) + u" --gtest_also_run_disabled_tests";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  // CreateProcessW may modify the command-line buffer, so the mutable data of a std::u16string is
  // passed rather than a literal.
  const bool started = CreateProcessW(wide(program), reinterpret_cast<wchar_t*>(commandLine.data()), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &child);
  // Closing the parent's copy leaves the child as the only writer to the pipe.
  CloseHandle(write);
  DWORD exitCode = static_cast<DWORD>(-1);
  if (started) {
    // The read end stays open and unread until the child has ended.
    if (WaitForSingleObject(child.hProcess, kChildLimitMilliseconds) != WAIT_OBJECT_0) {
      TerminateProcess(child.hProcess, static_cast<UINT>(-1));
      WaitForSingleObject(child.hProcess, INFINITE);
    }
    GetExitCodeProcess(child.hProcess, &exitCode);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
  CloseHandle(read);
  // When the child never started, exitCode keeps its initial all-ones value, which converts to -1.
  return static_cast<int>(exitCode);
}
