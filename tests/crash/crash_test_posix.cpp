#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/thread.h"
#include "tests/common/temp_dir.h"
#include "tests/crash/crash_test.h"

extern char** environ;

namespace {

[[gnu::noinline]] void abortNow() { abort(); }

// Uses up the stack of the thread it runs on; the frame stays alive across the call, so it cannot
// become a loop.
[[gnu::noinline]] int recurseForever(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (frame[0] == 0 && depth < 0) return 0;
  return recurseForever(depth + 1) + frame[0];
}

void overflowOnAnotherThread() {
  wThread thread;
  thread.task = [] { recurseForever(1); };
  thread.start(u"overflow");
  thread.stop();
}

// The division is the point: the undefined-behaviour checker is told to let it reach the processor.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void divideByZero() {
  volatile int divisor = 0;
  volatile int dividend = 100;
  volatile int quotient = dividend / divisor;
  (void)quotient;
}

// Two mappings, one asked not to be dumped; their addresses go to "regions" in the folder.
void crashWithMemoryNotToDump() {
  constexpr size_t kSize = 1 << 20;
  void* kept = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* left = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_TRUE(kept != MAP_FAILED && left != MAP_FAILED);
  memset(kept, 1, kSize);
  memset(left, 2, kSize);
  ASSERT_EQ(madvise(left, kSize, MADV_DONTDUMP), 0);
  std::ofstream(std::string(std::getenv("ORX_CRASH_FOLDER")) + "/regions")
      << reinterpret_cast<uintptr_t>(kept) << ' ' << reinterpret_cast<uintptr_t>(left) << '\n';
  writeToAddress16();
}

// Whether a load segment of the core file holds the address.
bool coreHolds(const std::string& core, uint64_t address) {
  Elf64_Ehdr header;
  memcpy(&header, core.data(), sizeof header);
  for (size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    memcpy(&segment, core.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address < segment.p_vaddr + segment.p_memsz) return true;
  }
  return false;
}

std::string selfPath() {
  std::array<char, 4096> buffer{};
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return std::string(buffer.data(), length > 0 ? static_cast<size_t>(length) : 0);
}

// Runs a command and returns its standard output and exit status.
std::pair<std::string, int> capture(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {{}, -1};
  std::string output;
  std::array<char, 4096> buffer{};
  for (size_t got; (got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) output.append(buffer.data(), got);
  return {output, pclose(pipe)};
}

}  // namespace

std::vector<CrashCase> platformCrashCases() {
  return {
      {"segv", 0xC0000005, {1, 16}, SIGSEGV, "writeToAddress16"},
      {"throw", 0xE06D7363, {0x12345678}, SIGABRT, "throwWin32Code"},
      {"abort", 0x40000015, {}, SIGABRT, "abortNow"},
      {"divide", 0xC0000094, {}, SIGFPE, "divideByZero"},
  };
}

CrashChildEnd runCrashChild(const std::string& kind, const std::filesystem::path& folder) {
  const std::string program = selfPath();
  const std::string kindVariable = "ORX_CRASH_KIND=" + kind;
  const std::string folderVariable = "ORX_CRASH_FOLDER=" + folder.string();
  std::vector<char*> environment{const_cast<char*>(kindVariable.c_str()), const_cast<char*>(folderVariable.c_str())};
  for (char** variable = environ; *variable != nullptr; ++variable) environment.push_back(*variable);
  environment.push_back(nullptr);
  const char* arguments[] = {program.c_str(), "--gtest_filter=CrashChild.DISABLED_CrashesAsAsked",
                             "--gtest_also_run_disabled_tests", "--gtest_catch_exceptions=0", nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, const_cast<char**>(arguments), environment.data()) != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return {};
  }
  int status = 0;
  waitpid(child, &status, 0);
  return {static_cast<uint32_t>(child), WIFSIGNALED(status) ? static_cast<uint32_t>(WTERMSIG(status)) : 0u};
}

void crashAsAsked(const std::string& kind) {
  if (kind == "abort") abortNow();
  if (kind == "divide") divideByZero();
  if (kind == "overflow-in-thread") overflowOnAnotherThread();
  if (kind == "dont-dump") crashWithMemoryNotToDump();
}

void checkDump(const std::filesystem::path& dump, const CrashCase& crash) {
  const auto [backtrace, status] = capture("gdb -nx -batch -ex bt '" + selfPath() + "' '" + dump.string() + "' 2>&1");
  EXPECT_EQ(status, 0) << backtrace;
  EXPECT_NE(backtrace.find(crash.frame), std::string::npos) << backtrace;
}

// Threads the program starts get their own stack for the handler, so an overflow there still leaves
// both files, and the dump shows where the stack ran out.
TEST(CrashHandler, StackOverflowOnAnotherThreadLeavesTheFiles) {
  TempDir folder;
  const CrashChildEnd end = runCrashChild("overflow-in-thread", folder.path());
  EXPECT_EQ(end.end, static_cast<uint32_t>(SIGSEGV));
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "_logs")) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(readFile(files[1]).rfind("==== ExceptionInfo ====\r\nExceptionCode = 0xC0000005\r\n", 0), 0u);
  const auto [backtrace, status] =
      capture("gdb -nx -batch -ex 'bt 3' '" + selfPath() + "' '" + files[0].string() + "' 2>&1");
  EXPECT_EQ(status, 0) << backtrace;
  EXPECT_NE(backtrace.find("recurseForever"), std::string::npos) << backtrace;
}

// Memory marked MADV_DONTDUMP stays out of the dump, as the kernel's own cores leave it out (under
// AddressSanitizer that is terabytes of shadow); memory beside it is dumped.
TEST(CrashHandler, DumpLeavesOutMemoryMarkedNotToBeDumped) {
  TempDir folder;
  const CrashChildEnd end = runCrashChild("dont-dump", folder.path());
  EXPECT_EQ(end.end, static_cast<uint32_t>(SIGSEGV));
  uint64_t kept = 0;
  uint64_t left = 0;
  std::ifstream(folder.path() / "regions") >> kept >> left;
  ASSERT_NE(kept, 0u);
  std::filesystem::path dump;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "_logs")) {
    if (entry.path().extension() == ".dmp") dump = entry.path();
  }
  const std::string core = readFile(dump);
  ASSERT_GE(core.size(), sizeof(Elf64_Ehdr));
  EXPECT_TRUE(coreHolds(core, kept));
  EXPECT_FALSE(coreHolds(core, left));
}
