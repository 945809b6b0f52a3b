// Fatal signals and std::terminate write the report and an ELF core file (the "dump", which gdb opens
// beside the executable). Everything the handler needs is prepared at install time: inside it only
// async-signal-safe system calls run, on static buffers guarded by the crash lock.
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "crash/crash.h"
#include "crash/crash_core.h"
#include "crash/crash_report.h"
#include "support/files.h"
#include "support/text.h"

namespace {

constexpr size_t kPathCapacity = 4096;
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInPageError = 0xC0000006;
constexpr uint32_t kIllegalInstruction = 0xC000001D;
constexpr uint32_t kIntegerDivideByZero = 0xC0000094;
constexpr uint32_t kIntegerOverflow = 0xC0000095;
constexpr uint32_t kFloatDivideByZero = 0xC000008E;
constexpr uint32_t kFloatInexactResult = 0xC000008F;
constexpr uint32_t kFloatInvalidOperation = 0xC0000090;
constexpr uint32_t kFloatOverflow = 0xC0000091;
constexpr uint32_t kFloatUnderflow = 0xC0000093;
// What abort() ends a program with on Windows.
constexpr uint32_t kFatalAppExit = 0x40000015;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The crash state, filled once by installCrashHandler.
char crashDirectory[kPathCapacity];
// CrashDirectory, a separator, ExecutableFileName and a blank: the file names' common start.
char crashStem[kPathCapacity];
char executableName[kPathCapacity];
long utcOffsetSeconds = 0;
pid_t processId = 0;
// The id of the thread inside the handler; 0 while none is.
alignas(std::atomic_ref<int>::required_alignment) int crashOwner = 0;

int currentThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

// Returns false when this thread already holds the lock (a fault inside the handler). Another thread
// waits for good: the process ends while the lock is held, so it never writes a second pair of files.
bool enterCrashLock(int self) {
  std::atomic_ref<int> owner(crashOwner);
  for (;;) {
    int expected = 0;
    if (owner.compare_exchange_strong(expected, self)) return true;
    if (expected == self) return false;
    syscall(SYS_futex, &crashOwner, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
  }
}

wCrashTime localNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return crashTimeFromMilliseconds((static_cast<int64_t>(now.tv_sec) + utcOffsetSeconds) * 1000 + now.tv_nsec / 1000000);
}

// Copies a zero-terminated text after `length` bytes of `buffer`, cutting it to fit.
size_t append(char* buffer, size_t capacity, size_t length, const char* text) {
  while (*text != '\0' && length + 1 < capacity) buffer[length++] = *text++;
  buffer[length] = '\0';
  return length;
}

void writeToFile(void* sink, const char* text, size_t length) {
  const int file = *static_cast<int*>(sink);
  while (length > 0) {
    const ssize_t written = write(file, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

uint64_t parseDecimal(const char*& text) {
  while (*text == ' ' || *text == '\t') ++text;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<uint64_t>(*text - '0');
  return value;
}

// The value in kB of a "Name:   123 kB" line of /proc/self/status, in bytes.
uint64_t statusBytes(const char* status, const char* name) {
  const char* line = strstr(status, name);
  if (line == nullptr) return 0;
  line += strlen(name);
  return parseDecimal(line) * 1024;
}

bool readMemoryCounters(wCrashMemory& memory) {
  static char text[8192];
  const size_t statmSize = readWhole("/proc/self/statm", text, sizeof text - 1);
  if (statmSize == 0) return false;
  text[statmSize] = '\0';
  const char* cursor = text;
  parseDecimal(cursor);
  const uint64_t residentPages = parseDecimal(cursor);
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return false;
  memory.pageFaultCount = static_cast<uint32_t>(usage.ru_minflt + usage.ru_majflt);
  memory.workingSetSize = residentPages * static_cast<uint64_t>(crashPageSize);
  // The kernel updates the peak lazily; it can lag behind the current size.
  const size_t peak = static_cast<size_t>(usage.ru_maxrss) * 1024;
  memory.peakWorkingSetSize = peak > memory.workingSetSize ? peak : memory.workingSetSize;
  const size_t statusSize = readWhole("/proc/self/status", text, sizeof text - 1);
  text[statusSize] = '\0';
  if (statusSize > 0) {
    memory.pagefileUsage = statusBytes(text, "VmSize:");
    memory.peakPagefileUsage = statusBytes(text, "VmPeak:");
  }
  return true;
}

// "<stem><stamp><extension>" into `name`.
void crashFileName(char (&name)[kPathCapacity + kCrashLineSize], const char* stamp, const char* extension) {
  size_t length = append(name, sizeof name, 0, crashStem);
  length = append(name, sizeof name, length, stamp);
  append(name, sizeof name, length, extension);
}

int createNew(const char* name) { return open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }

void writeReport(const char* name, const wCrashRecord& record) {
  int file = createNew(name);
  if (file < 0) return;
  wCrashMemory memory;
  const bool haveMemory = readMemoryCounters(memory);
  writeCrashReport(record, haveMemory ? &memory : nullptr, writeToFile, &file);
  fsync(file);
  close(file);
}

// The report, then the dump; true when the dump was written.
bool writeCrashFiles(const wCrashRecord& record, const ucontext_t& context, int signal) {
  const int self = currentThreadId();
  if (!enterCrashLock(self)) return false;
  wCrashLine stamp;
  formatCrashStamp(stamp, localNow(), static_cast<uint32_t>(processId), static_cast<uint32_t>(self));
  mkdir(crashDirectory, 0755);
  static char name[kPathCapacity + kCrashLineSize];
  crashFileName(name, stamp, ".log");
  writeReport(name, record);
  crashFileName(name, stamp, ".dmp");
  const int file = createNew(name);
  if (file < 0) return false;
  const bool written = writeCoreFile(file, context, signal, self, executableName);
  fsync(file);
  close(file);
  return written;
}

void restoreDefault(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

uint32_t floatingPointCode(int code) {
  switch (code) {
    case FPE_INTOVF: return kIntegerOverflow;
    case FPE_FLTDIV: return kFloatDivideByZero;
    case FPE_FLTOVF: return kFloatOverflow;
    case FPE_FLTUND: return kFloatUnderflow;
    case FPE_FLTRES: return kFloatInexactResult;
    case FPE_FLTINV: return kFloatInvalidOperation;
    default: return kIntegerDivideByZero;
  }
}

// The Windows exception a fatal signal stands for. Memory faults carry Windows' two parameters: 1 for
// a write (0 for a read) and the address that could not be reached.
wCrashRecord recordOf(int signal, const siginfo_t& info, const ucontext_t& context) {
  wCrashRecord record;
  record.address = static_cast<uintptr_t>(context.uc_mcontext.gregs[REG_RIP]);
  const bool write = (context.uc_mcontext.gregs[REG_ERR] & 2) != 0;
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      record.code = signal == SIGSEGV ? kAccessViolation : kInPageError;
      record.parameterCount = 2;
      record.parameters[0] = write ? 1 : 0;
      record.parameters[1] = reinterpret_cast<uintptr_t>(info.si_addr);
      break;
    case SIGILL: record.code = kIllegalInstruction; break;
    case SIGFPE: record.code = floatingPointCode(info.si_code); break;
    default:
      record.code = kFatalAppExit;
      record.flags = kNoncontinuable;
  }
  return record;
}

// After the files, the signal takes its default course, so the process still ends by it (and the
// system may still write its own core file).
void onFatalSignal(int signal, siginfo_t* info, void* context) {
  const ucontext_t& registers = *static_cast<const ucontext_t*>(context);
  writeCrashFiles(recordOf(signal, *info, registers), registers, signal);
  restoreDefault(signal);
  raise(signal);
}

// An uncaught exception is reported as the C++ exception code, at the place where the handler runs
// (std::terminate is called on the throwing thread's stack, so the dump's backtrace reaches the throw).
[[noreturn]] void onTerminate() {
  wCrashRecord record;
  record.code = kCppExceptionCode;
  record.flags = kNoncontinuable;
  uint32_t code = 0;
  if (thrownCode(code)) {
    record.parameterCount = 1;
    record.parameters[0] = code;
  }
  ucontext_t context{};
  getcontext(&context);
  record.address = static_cast<uintptr_t>(context.uc_mcontext.gregs[REG_RIP]);
  writeCrashFiles(record, context, SIGABRT);
  restoreDefault(SIGABRT);
  abort();
}

void prepareState(std::u16string_view logFolder) {
  const std::u16string path = ModulePath.empty() ? executablePath() : ModulePath;
  const size_t separator = path.find_last_of(u'/');
  const std::u16string fileName = separator == std::u16string::npos ? path : path.substr(separator + 1);
  const std::u16string directory = joinPath(absoluteParent(path), logFolder);
  append(crashDirectory, sizeof crashDirectory, 0, toUtf8(directory).c_str());
  append(executableName, sizeof executableName, 0, toUtf8(fileName).c_str());
  append(crashStem, sizeof crashStem, 0, (toUtf8(joinPath(directory, fileName)) + " ").c_str());
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  utcOffsetSeconds = local.tm_gmtoff;
  processId = getpid();
  crashPageSize = sysconf(_SC_PAGESIZE);
}

// A thread's own stack for the signal handlers, given back when the thread ends.
class AlternateStack {
public:
  AlternateStack() : memory_(std::make_unique<char[]>(kAlternateStackSize)) {
    stack_t stack{};
    stack.ss_sp = memory_.get();
    stack.ss_size = kAlternateStackSize;
    sigaltstack(&stack, nullptr);
  }
  ~AlternateStack() {
    stack_t stack{};
    stack.ss_flags = SS_DISABLE;
    sigaltstack(&stack, nullptr);
  }
  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;

private:
  static constexpr size_t kAlternateStackSize = 64 * 1024;
  std::unique_ptr<char[]> memory_;
};

void installSignalHandlers() {
  prepareThreadForCrashes();
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

}  // namespace

void prepareThreadForCrashes() { thread_local AlternateStack stack; }

void installCrashHandler(std::u16string_view logFolder) {
  try {
    prepareState(logFolder);
  } catch (...) {
    return;
  }
  installSignalHandlers();
  std::set_terminate(onTerminate);
}
