#pragma once
// Process, window and service control: listing processes, finding and closing a main window,
// terminating a process, poking a named pipe, stopping and starting services, launching a program.
// Every operation is synchronous, reports a Win32 code or a plain result on every platform and never
// throws; choosing targets and logging belong to the caller.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The platform records that control's portable types carry.
#ifdef _WIN32
using wNativeWindow = void*;  // HWND; null when none
constexpr wNativeWindow kNoWindow = nullptr;
using wNativeProcess = void*;  // HANDLE of a started process or of its first thread; null when none
constexpr wNativeProcess kNoProcess = nullptr;
#else
using wNativeWindow = unsigned long;  // X11 Window; 0 (None) when none
constexpr wNativeWindow kNoWindow = 0;
using wNativeProcess = int;  // pidfd of a started process; -1 when none (a process has no thread handle)
constexpr wNativeProcess kNoProcess = -1;
#endif

// One running process as the snapshot reports it.
struct ProcessEntry {
  std::u16string imageName;  // the executable's file name without directory
  uint32_t parentProcessId = 0;
  uint32_t processId = 0;
  uint32_t threadCount = 0;
};

// Every running process, in the snapshot's order; empty when no snapshot can be taken.
std::vector<ProcessEntry> listProcesses();

// The first visible top-level window without an owner that belongs to the process, or kNoWindow.
// On Linux the windows of the X11 display named by DISPLAY: viewable, carrying the process id in
// _NET_WM_PID and without WM_TRANSIENT_FOR; without a display (or libX11) there is none.
wNativeWindow findMainWindow(uint32_t processId);

enum class wCloseOutcome { Ended, StillRunning, NotOpened };
constexpr uint32_t kCloseWaitMilliseconds = 30000;
// The message the programs we update take as "leave for an update", posted after the close message.
constexpr uint32_t kUpdateCloseMessage = 0x6207;
// Posts the close message (WM_CLOSE; WM_DELETE_WINDOW on X11) and kUpdateCloseMessage (on X11 a
// ClientMessage of type "_ORX_WINDOW_MESSAGE" carrying the message, wParam and lParam), then waits at
// most kCloseWaitMilliseconds for the process to end.
wCloseOutcome closeProcess(const ProcessEntry& entry, wNativeWindow window);
// closeProcess for several processes at once: each is opened for waiting and sent the messages, then
// they all share one wait of at most kCloseWaitMilliseconds. The outcomes follow the targets' order.
struct wCloseTarget {
  ProcessEntry entry;
  wNativeWindow window = kNoWindow;
};
std::vector<wCloseOutcome> closeProcesses(const std::vector<wCloseTarget>& targets);

// The full path of the process's executable; empty when it cannot be read.
std::u16string processImagePath(uint32_t processId);

// Terminates the process and waits without a time limit until it has ended; 0 or the error code.
uint32_t killProcess(const ProcessEntry& entry);

enum class wPipeOutcome { Notified, NotListening, Untrusted };
constexpr uint32_t kPipeWaitMilliseconds = 5000;
// Opens the pipe "\\.\pipe\{name}" (on Linux the abstract Unix domain stream socket of that name),
// runs onOpen, reads zero bytes (which waits for the server's data or its close) and closes it, all
// within kPipeWaitMilliseconds. The server is spoken to only when it runs as root (on Windows as
// LocalSystem or elevated), as the updater's own user, or as the account of one of services;
// another one is Untrusted and onOpen does not run. NotListening when no server listens, or when the
// name holds a "." or ".." component that would lead the path out of the pipe namespace.
wPipeOutcome notifyPipe(std::u16string_view name, const std::vector<std::u16string>& services,
                        const std::function<void()>& onOpen);

constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceWaitMilliseconds = 3000;

constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorBadExeFormat = 193;
constexpr uint32_t kErrorDirectory = 267;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorServiceSpecificError = 1066;

// Ask the service to stop or start, then wait up to kServiceWaitMilliseconds for the state (a service
// still on its way counts as done). 0, or 1060 when it does not exist, 1062 when stopping one that
// is not running, 1056 when starting one that runs, 5 without the rights. On Linux the service is
// the systemd unit NAME.service when systemd runs, else the init script /etc/init.d/NAME; a name that
// could act as an option, a path or a pattern there (empty, longer than 200 units, starting with "-"
// or ".", or holding anything but ASCII letters, digits and "_.@:+-") gives 123 without running
// anything, and a command that fails otherwise gives 1066.
uint32_t stopService(std::u16string_view name);
uint32_t startService(std::u16string_view name);

// STARTUPINFOW's dwFlags and wShowWindow (the record is otherwise zero).
struct wStartupInfo {
  uint32_t flags = 0;
  uint16_t showWindow = 0;
};
constexpr uint32_t kStartfUseShowWindow = 1;
constexpr uint16_t kShowHide = 0;
constexpr uint32_t kCreateNewConsole = 0x10;
constexpr uint32_t kCreateNoWindow = 0x08000000;

// PROCESS_INFORMATION: the caller owns the handles and releases them with closeProcessInformation.
struct wProcessInformation {
  wNativeProcess process = kNoProcess;
  wNativeProcess thread = kNoProcess;
  uint32_t processId = 0;
  uint32_t threadId = 0;
};

// Starts the command line made of the quoted exe and the arguments, with the updater's rights and
// environment, inheriting no handle, in the given current directory; nothing waits for it. 0 or the
// error code (2 when the executable does not exist, 267 when the directory does not). On Linux the
// program is spawned in a new session with the argument string split by the Windows command-line
// rules (no shell), standard input detached, and standard output and error detached too under
// kCreateNoWindow.
uint32_t createProcess(std::u16string_view exe, std::u16string_view arguments, uint32_t flags,
                       std::u16string_view directory, const wStartupInfo& startupInfo,
                       wProcessInformation& processInfo);
void closeProcessInformation(wProcessInformation& processInfo);
