/*
 * Windows side of the crash tests. runCrashChild starts this same program with CreateProcessW,
 * giving the child this process's environment with the kind and folder in front. It returns the
 * exit code, which each case expects to equal its exception code. Dumps are checked only for
 * signature and size, so the cases leave their frame empty.
 */
#include <windows.h>
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "support/text.h"
#include "support/wide.h"
#include "tests/common/temp_dir.h"
#include "tests/crash/crash_test.h"

namespace {

// The three values are the "raise" case's expected ExceptionInformation.
[[gnu::noinline]] void raiseWithThreeParameters() {
  const ULONG_PTR parameters[] = {1, 0x20, 0x300};
  RaiseException(0xE0000001, 0, 3, parameters);
}

std::wstring selfPath() {
  // Sized for 32768 wide characters, then cut to the length GetModuleFileNameW returns.
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

}  // namespace

std::vector<CrashCase> platformCrashCases() {
  return {
      {"segv", 0xC0000005, {1, 16}, 0xC0000005, ""},
      {"throw", 0xE06D7363, {0x12345678}, 0xE06D7363, ""},
      {"raise", 0xE0000001, {1, 0x20, 0x300}, 0xE0000001, ""},
  };
}

// This process's environment block with the child's two variables in front.
std::wstring childEnvironment(const std::string& kind, const std::filesystem::path& folder) {
  std::wstring block = L"ORX_CRASH_KIND=" + std::wstring(wide(fromUtf8(kind))) + L'\0' + L"ORX_CRASH_FOLDER=" +
                       folder.wstring() + L'\0';
  wchar_t* const inherited = GetEnvironmentStringsW();
  // The inherited block ends at an empty string. Each variable is copied with its own null, and
  // the string's terminator after the last one supplies the block's final null.
  for (const wchar_t* variable = inherited; *variable != L'\0'; variable += wcslen(variable) + 1) {
    block.append(variable).push_back(L'\0');
  }
  FreeEnvironmentStringsW(inherited);
  return block;
}

CrashChildEnd runCrashChild(const std::string& kind, const std::filesystem::path& folder) {
  const std::wstring program = selfPath();
  // Quoted so a path with spaces stays one argument; CreateProcessW may write into the command
  // line, so it is passed a writable buffer.
  std::wstring commandLine = L"\"" + program +
                             L"\" --gtest_filter=CrashChild.DISABLED_CrashesAsAsked --gtest_also_run_disabled_tests"
                             L" --gtest_catch_exceptions=0";
  std::wstring environment = childEnvironment(kind, folder);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // CREATE_UNICODE_ENVIRONMENT because the block is built of wide characters.
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      environment.data(), nullptr, &startup, &child)) {
    ADD_FAILURE() << "cannot start the child: " << GetLastError();
    return {};
  }
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(child.hProcess, &exitCode);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return {child.dwProcessId, exitCode};
}

void crashAsAsked(const std::string& kind) {
  // segv and throw are raised by the common child test, so only raise is left here.
  if (kind == "raise") raiseWithThreeParameters();
}

// A minidump starts with the signature "MDMP"; a full-memory one holds at least the program's image.
void checkDump(const std::filesystem::path& dump, const CrashCase&) {
  const std::string content = readFile(dump);
  EXPECT_EQ(content.substr(0, 4), "MDMP");
  EXPECT_GT(content.size(), std::filesystem::file_size(selfPath()) / 2);
}
