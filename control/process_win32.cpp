// Processes on Windows: the toolhelp snapshot, OpenProcess and CreateProcessAsUserW.
#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "control/control.h"
#include "control/control_native.h"
#include "support/wide.h"

namespace {

// Puts the exe in double quotes, then a space and the arguments, so "C:\a b\x.exe" with "-q" gives
// "\"C:\a b\x.exe\" -q"; an empty exe leaves the arguments alone, and both empty give an empty
// line.
std::u16string commandLine(std::u16string_view exe, std::u16string_view arguments) {
  std::u16string line;
  if (!exe.empty()) line.append(u"\"").append(exe).append(u"\"");
  if (!arguments.empty()) {
    if (!line.empty()) line += u' ';
    line.append(arguments);
  }
  return line;
}

}  // namespace

std::vector<ProcessEntry> listProcesses() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // A failed snapshot gives an empty list, the same as no processes at all.
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  std::vector<ProcessEntry> processes;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set first.
  entry.dwSize = sizeof(entry);
  // The loop ends at the first FALSE, both at the end of the list and on an error.
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    processes.push_back({std::u16string(fromWide(entry.szExeFile)), static_cast<uint32_t>(entry.th32ParentProcessID),
                         static_cast<uint32_t>(entry.th32ProcessID), static_cast<uint32_t>(entry.cntThreads)});
  }
  CloseHandle(snapshot);
  return processes;
}

wCloseOutcome closeProcess(const ProcessEntry& entry, wNativeWindow window) {
  postCloseMessages(window);
  // The close messages are posted even when the process cannot be opened; the handle only allows
  // waiting, for at most kCloseWaitMilliseconds.
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.processId);
  if (process == nullptr) return wCloseOutcome::NotOpened;
  const DWORD waited = WaitForSingleObject(process, kCloseWaitMilliseconds);
  CloseHandle(process);
  return waited == WAIT_OBJECT_0 ? wCloseOutcome::Ended : wCloseOutcome::StillRunning;
}

std::vector<wCloseOutcome> closeProcesses(const std::vector<wCloseTarget>& targets) {
  std::vector<HANDLE> processes;
  for (const wCloseTarget& target : targets) {
    // Each handle is opened before its window gets the messages, so a process that ends at once
    // can still be waited on.
    processes.push_back(OpenProcess(SYNCHRONIZE, FALSE, target.entry.processId));
    postCloseMessages(target.window);
  }
  // All waits share one deadline: with 5000 ms and a first wait of 3000, the second gets at most
  // 2000, and once it has passed the rest only poll with 0.
  const ULONGLONG giveUp = GetTickCount64() + kCloseWaitMilliseconds;
  std::vector<wCloseOutcome> outcomes;
  for (const HANDLE process : processes) {
    // A handle that did not open keeps its slot, so each outcome sits at the index of its target.
    if (process == nullptr) {
      outcomes.push_back(wCloseOutcome::NotOpened);
      continue;
    }
    const ULONGLONG now = GetTickCount64();
    const DWORD waited = WaitForSingleObject(process, now < giveUp ? static_cast<DWORD>(giveUp - now) : 0);
    CloseHandle(process);
    outcomes.push_back(waited == WAIT_OBJECT_0 ? wCloseOutcome::Ended : wCloseOutcome::StillRunning);
  }
  return outcomes;
}

std::u16string processImagePath(uint32_t processId) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return {};
  // 32768 wide characters is the longest extended-length path; on success length is set to the
  // characters written, without the terminator.
  std::vector<wchar_t> path(32768);
  auto length = static_cast<DWORD>(path.size());
  const BOOL read = QueryFullProcessImageNameW(process, 0, path.data(), &length);
  CloseHandle(process);
  return read ? std::u16string(fromWide(path.data(), length)) : std::u16string();
}

uint32_t killProcess(const ProcessEntry& entry) {
  const HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, entry.processId);
  uint32_t result = 0;
  // The result is 0 only when the process was terminated and has ended; otherwise it is the error
  // of OpenProcess or TerminateProcess.
  if (process != nullptr && TerminateProcess(process, 0xFFFFFFFF)) {
    WaitForSingleObject(process, INFINITE);
  } else {
    result = GetLastError();
  }
  if (process != nullptr) CloseHandle(process);
  return result;
}

uint32_t createProcess(std::u16string_view exe, std::u16string_view arguments, uint32_t flags,
                       std::u16string_view directory, const wStartupInfo& startupInfo,
                       wProcessInformation& processInfo) {
  // CreateProcess may write into the command line, so it gets a copy of its own.
  std::u16string line = commandLine(exe, arguments);
  // With an empty exe a null application name is passed, and the first token of the line names the
  // program.
  const std::u16string application(exe);
  const std::u16string folder(directory);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = startupInfo.flags;
  startup.wShowWindow = startupInfo.showWindow;
  PROCESS_INFORMATION started{};
  // Handles are not inherited, the environment is the caller's, and an empty folder keeps the
  // caller's current directory.
  const BOOL created = CreateProcessAsUserW(nullptr, exe.empty() ? nullptr : wide(application),
                                            reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr, FALSE, flags,
                                            nullptr, folder.empty() ? nullptr : wide(folder), &startup, &started);
  // On failure processInfo is left untouched.
  if (!created) return GetLastError();
  // The caller now owns both handles and releases them through closeProcessInformation.
  processInfo = {started.hProcess, started.hThread, static_cast<uint32_t>(started.dwProcessId),
                 static_cast<uint32_t>(started.dwThreadId)};
  return 0;
}

void closeProcessInformation(wProcessInformation& processInfo) {
  if (processInfo.thread != kNoProcess) CloseHandle(processInfo.thread);
  if (processInfo.process != kNoProcess) CloseHandle(processInfo.process);
  // Resetting both handles makes a second call close nothing.
  processInfo.thread = kNoProcess;
  processInfo.process = kNoProcess;
}
