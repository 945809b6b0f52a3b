// Processes on Linux: the snapshot is /proc, a process is held through a pidfd (so a reused id is
// never hit), and programs start with posix_spawn.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/control.h"
#include "control/control_native.h"
#include "support/errors.h"
#include "support/text.h"

extern char** environ;

namespace {

// Called through syscall: glibc 2.36's <sys/pidfd.h> declares them without C linkage.
int openProcess(uint32_t processId) { return static_cast<int>(syscall(SYS_pidfd_open, processId, 0)); }
int signalProcess(int process, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0));
}

std::optional<std::string> readText(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(file, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(got));
  close(file);
  return text;
}

std::string fileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The file name of the running executable; the kernel marks one that was unlinked with " (deleted)",
// which is not part of the name it was started under.
std::optional<std::string> executableName(uint32_t processId) {
  char target[PATH_MAX];
  const ssize_t length = readlink(("/proc/" + std::to_string(processId) + "/exe").c_str(), target, sizeof(target));
  if (length <= 0 || static_cast<size_t>(length) == sizeof(target)) return std::nullopt;
  std::string path(target, static_cast<size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat status {};
  if (path.ends_with(kDeleted) && lstat(path.c_str(), &status) != 0) path.resize(path.size() - kDeleted.size());
  return fileName(path);
}

// /proc/PID/stat: "pid (comm) state ppid ..." with num_threads the 20th field; comm may hold blanks
// and parentheses, so the fields are counted from the last ')'.
std::optional<ProcessEntry> readProcess(uint32_t processId) {
  const auto stat = readText("/proc/" + std::to_string(processId) + "/stat");
  if (!stat) return std::nullopt;
  const size_t open = stat->find('(');
  const size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  const std::string_view rest = std::string_view(*stat).substr(close + 1);
  const char* cursor = rest.data();
  const char* end = rest.data() + rest.size();
  ProcessEntry entry;
  entry.processId = processId;
  entry.imageName = fromUtf8(executableName(processId).value_or(stat->substr(open + 1, close - open - 1)));
  for (int field = 3; field <= 20 && cursor < end; ++field) {
    while (cursor < end && *cursor == ' ') ++cursor;
    const char* fieldEnd = cursor;
    while (fieldEnd < end && *fieldEnd != ' ') ++fieldEnd;
    if (field == 4) std::from_chars(cursor, fieldEnd, entry.parentProcessId);
    if (field == 20) std::from_chars(cursor, fieldEnd, entry.threadCount);
    cursor = fieldEnd;
  }
  return entry;
}

std::optional<uint32_t> processIdOf(const char* name) {
  uint32_t processId = 0;
  const char* end = name + strlen(name);
  const auto [last, error] = std::from_chars(name, end, processId);
  if (error != std::errc() || last != end || processId == 0) return std::nullopt;
  return processId;
}

// OpenProcess of an id that names no process fails with ERROR_INVALID_PARAMETER.
uint32_t processError(int error) { return error == ESRCH ? kErrorInvalidParameter : win32FromErrno(error); }

// Waits for the pidfd to report the end of its process: forever when the limit is negative.
bool waitForEnd(int process, int milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto giveUp = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int left = -1;
    if (milliseconds >= 0) {
      left = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(giveUp - Clock::now()).count()));
    }
    pollfd wait{process, POLLIN, 0};
    const int ready = poll(&wait, 1, left);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool isBlank(char16_t unit) { return unit == u' ' || unit == u'\t'; }

// The Windows command-line rules for the arguments after the program name: blanks separate arguments
// outside quotes; backslashes are literal unless they precede a quote, where each pair gives one
// backslash and an odd one makes the quote literal; a quote toggles quoting, and two quotes inside
// quotes give one literal quote.
std::vector<std::string> splitCommandLine(std::u16string_view line) {
  std::vector<std::string> arguments;
  size_t at = 0;
  for (;;) {
    while (at < line.size() && isBlank(line[at])) ++at;
    if (at == line.size()) return arguments;
    std::u16string argument;
    bool quoted = false;
    while (at < line.size() && (quoted || !isBlank(line[at]))) {
      if (line[at] == u'\\') {
        const size_t runEnd = std::min(line.find_first_not_of(u'\\', at), line.size());
        const size_t run = runEnd - at;
        at = runEnd;
        const bool beforeQuote = at < line.size() && line[at] == u'"';
        argument.append(beforeQuote ? run / 2 : run, u'\\');
        if (beforeQuote && run % 2 == 1) {
          argument += u'"';
          ++at;
        }
      } else if (line[at] == u'"') {
        if (quoted && at + 1 < line.size() && line[at + 1] == u'"') {
          argument += u'"';
          at += 2;
        } else {
          quoted = !quoted;
          ++at;
        }
      } else {
        argument += line[at++];
      }
    }
    arguments.push_back(toUtf8(argument));
  }
}

bool isDirectory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A current directory that cannot be entered fails the start as ERROR_DIRECTORY, as on Windows.
uint32_t spawnError(int error, const std::string& directory) {
  if (error == ENOEXEC) return kErrorBadExeFormat;
  if (!directory.empty() && !isDirectory(directory)) return kErrorDirectory;
  return win32FromErrno(error);
}

}  // namespace

std::vector<ProcessEntry> listProcesses() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {};
  std::vector<ProcessEntry> processes;
  while (const dirent* entry = readdir(proc)) {
    const auto processId = processIdOf(entry->d_name);
    if (!processId) continue;
    if (auto process = readProcess(*processId)) processes.push_back(std::move(*process));
  }
  closedir(proc);
  return processes;
}

wCloseOutcome closeProcess(const ProcessEntry& entry, wNativeWindow window) {
  postCloseMessages(window);
  const int process = openProcess(entry.processId);
  if (process < 0) return wCloseOutcome::NotOpened;
  const bool ended = waitForEnd(process, kCloseWaitMilliseconds);
  close(process);
  return ended ? wCloseOutcome::Ended : wCloseOutcome::StillRunning;
}

std::vector<wCloseOutcome> closeProcesses(const std::vector<wCloseTarget>& targets) {
  std::vector<int> processes;
  for (const wCloseTarget& target : targets) {
    processes.push_back(openProcess(target.entry.processId));
    postCloseMessages(target.window);
  }
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMilliseconds);
  std::vector<wCloseOutcome> outcomes;
  for (const int process : processes) {
    if (process < 0) {
      outcomes.push_back(wCloseOutcome::NotOpened);
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    const bool ended = waitForEnd(process, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    close(process);
    outcomes.push_back(ended ? wCloseOutcome::Ended : wCloseOutcome::StillRunning);
  }
  return outcomes;
}

std::u16string processImagePath(uint32_t processId) {
  char target[PATH_MAX];
  const ssize_t length = readlink(("/proc/" + std::to_string(processId) + "/exe").c_str(), target, sizeof(target));
  if (length <= 0 || static_cast<size_t>(length) == sizeof(target)) return {};
  return fromUtf8(std::string_view(target, static_cast<size_t>(length)));
}

uint32_t killProcess(const ProcessEntry& entry) {
  const int process = openProcess(entry.processId);
  if (process < 0) return processError(errno);
  uint32_t result = 0;
  if (signalProcess(process, SIGKILL) == 0) {
    waitForEnd(process, -1);
  } else {
    result = processError(errno);
  }
  close(process);
  return result;
}

uint32_t createProcess(std::u16string_view exe, std::u16string_view arguments, uint32_t flags,
                       std::u16string_view directory, const wStartupInfo&, wProcessInformation& processInfo) {
  std::vector<std::string> argv = splitCommandLine(arguments);
  if (!exe.empty()) argv.insert(argv.begin(), toUtf8(exe));
  if (argv.empty()) return kErrorInvalidParameter;
  // The launched program never reads the updater's input, and writes to its output unless it is to
  // run without a window.
  const bool detached = (flags & kCreateNoWindow) != 0;
  const wSpawnStreams streams{kNullStream, detached ? kNullStream : 1, detached ? kNullStream : 2};
  const std::string program = argv[0];
  const std::string folder = toUtf8(directory);
  int child = 0;
  // Without an executable the first argument names the program, looked up in PATH as Windows does.
  const int error = spawnProgram(program, std::move(argv), environ, folder, streams, exe.empty(), child);
  if (error != 0) return spawnError(error, folder);
  processInfo.process = openProcess(static_cast<uint32_t>(child));
  processInfo.thread = kNoProcess;
  processInfo.processId = static_cast<uint32_t>(child);
  processInfo.threadId = static_cast<uint32_t>(child);
  return 0;
}

void closeProcessInformation(wProcessInformation& processInfo) {
  if (processInfo.process != kNoProcess) close(processInfo.process);
  processInfo.process = kNoProcess;
  processInfo.thread = kNoProcess;
}
