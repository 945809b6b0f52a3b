/*
 * Tests the crash reporter at two levels. The line formatter, the calendar stamp and the report
 * writer are checked directly on fixed inputs. The installed handler is checked end to end by
 * running this test program again as a child that crashes. The child is the disabled CrashChild
 * test, started by runCrashChild with the crash kind and a folder in its environment. The parent
 * then reads the dump and log left under that folder's _logs and compares them with the platform's
 * CrashCase.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "crash/crash.h"
#include "crash/crash_report.h"
#include "support/files.h"
#include "support/text.h"
#include "tests/common/temp_dir.h"
#include "tests/crash/crash_test.h"

namespace fs = std::filesystem;

namespace {

// Read by the child test; runCrashChild writes variables of these same names, so the two must stay
// in step.
constexpr char kKindVariable[] = "ORX_CRASH_KIND";
constexpr char kFolderVariable[] = "ORX_CRASH_FOLDER";
// checkCrashFiles expects the handler's file names to begin with this name.
constexpr char16_t kFakeExecutable[] = u"Crasher.exe";

// Not inlined, so it stays a frame of its own in the dump's backtrace; the thrown value is the
// "throw" case's only expected parameter.
[[gnu::noinline]] void throwWin32Code() { throw uint32_t{0x12345678}; }

// Callback for writeCrashReport: sink is the vector of strings, and each piece written becomes one
// element, so tests compare the report line by line.
void collect(void* sink, const char* text, size_t length) { static_cast<std::vector<std::string>*>(sink)->emplace_back(text, length); }

std::string format(const char* pattern, std::initializer_list<uint64_t> values) {
  wCrashLine line;
  const size_t length = formatCrashLine(line, pattern, values);
  return std::string(line, length);
}

}  // namespace

void writeToAddress16() {
  // Volatile forces the store to happen; the "segv" case expects 16 among its parameters as the
  // address written.
  volatile uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}

TEST(CrashReport, FormatsThePrintfConversionsItUses) {
  struct Case {
    const char* pattern;
    std::initializer_list<uint64_t> values;
    const char* expected;
  };
  const Case cases[] = {
      {"ExceptionCode = 0x%08X", {0xC0000005}, "ExceptionCode = 0xC0000005"},
      {"ExceptionFlags = 0x%08X", {1}, "ExceptionFlags = 0x00000001"},
      {"ExceptionAddress = 0x%zX", {0x7FFE12AB00}, "ExceptionAddress = 0x7FFE12AB00"},
      {"ExceptionRecord = 0x%zX", {0}, "ExceptionRecord = 0x0"},
      {"ExceptionInformation[%u] = 0x%zX", {14, 0xFFFFFFFFFFFFFFFF}, "ExceptionInformation[14] = 0xFFFFFFFFFFFFFFFF"},
      {"WorkingSetSize = %zu", {18446744073709551615u}, "WorkingSetSize = 18446744073709551615"},
      {"%04u-%02u-%02u %02u;%02u;%02u.%03u", {987, 1, 2, 3, 4, 5, 6}, "0987-01-02 03;04;05.006"},
  };
  for (const Case& c : cases) EXPECT_EQ(format(c.pattern, c.values), c.expected) << c.pattern;
  // A 300-character pattern comes back as 255 characters, so output longer than the line buffer is
  // cut, not overrun.
  EXPECT_EQ(format(std::string(300, 'x').c_str(), {}), std::string(255, 'x')) << "cut to the buffer";
}

TEST(CrashReport, StampsTheCalendarTime) {
  struct Case {
    int64_t milliseconds;
    const char* expected;
  };
  // The cases cover the epoch, the last millisecond before the leap day of 2000 and the day after
  // it, and one millisecond before the epoch, which must fall to the previous day; "#1 #2" are
  // formatCrashStamp's last two arguments.
  const Case cases[] = {
      {0, "1970-01-01 00;00;00.000 #1 #2"},
      {1796375702118, "2026-12-04 09;15;02.118 #1 #2"},
      {951782400000 - 1, "2000-02-28 23;59;59.999 #1 #2"},
      {951782400000 + 86400000, "2000-03-01 00;00;00.000 #1 #2"},
      {-1, "1969-12-31 23;59;59.999 #1 #2"},
  };
  for (const Case& c : cases) {
    wCrashLine line;
    formatCrashStamp(line, crashTimeFromMilliseconds(c.milliseconds), 1, 2);
    EXPECT_STREQ(line, c.expected) << c.milliseconds;
  }
}

TEST(CrashReport, ListsParametersFromZeroAndTheMemoryBlockWhenGiven) {
  wCrashRecord record;
  record.code = 0xE0000001;
  record.address = 0xABC;
  record.parameterCount = 3;
  record.parameters[0] = 1;
  record.parameters[1] = 0x20;
  record.parameters[2] = 0x300;
  wCrashMemory memory;
  memory.pageFaultCount = 7;
  memory.peakPagefileUsage = 4096;
  std::vector<std::string> lines;
  // Without memory information the report is the exception block alone, ending in a blank line;
  // unset fields print as zero and parameters are numbered from zero.
  writeCrashReport(record, nullptr, collect, &lines);
  const std::vector<std::string> exceptionBlock = {
      "==== ExceptionInfo ====\r\n",     "ExceptionCode = 0xE0000001\r\n",       "ExceptionFlags = 0x00000000\r\n",
      "ExceptionRecord = 0x0\r\n",       "ExceptionAddress = 0xABC\r\n",         "NumberParameters = 3\r\n",
      "ExceptionInformation[0] = 0x1\r\n", "ExceptionInformation[1] = 0x20\r\n", "ExceptionInformation[2] = 0x300\r\n",
      "\r\n"};
  EXPECT_EQ(lines, exceptionBlock);
  lines.clear();
  writeCrashReport(record, &memory, collect, &lines);
  std::vector<std::string> full = exceptionBlock;
  for (const char* line : {"==== MemoryInfo ====\r\n", "PageFaultCount = 7\r\n", "PeakWorkingSetSize = 0\r\n",
                           "WorkingSetSize = 0\r\n", "QuotaPeakPagedPoolUsage = 0\r\n", "QuotaPagedPoolUsage = 0\r\n",
                           "QuotaPeakNonPagedPoolUsage = 0\r\n", "QuotaNonPagedPoolUsage = 0\r\n",
                           "PagefileUsage = 0\r\n", "PeakPagefileUsage = 4096\r\n", "\r\n"}) {
    full.emplace_back(line);
  }
  EXPECT_EQ(lines, full);
}

// Runs only as the child of CrashHandler.WritesTheReportAndTheDumpIntoLogs.
TEST(CrashChild, DISABLED_CrashesAsAsked) {
  // Only runCrashChild sets these, so run on its own this test fails here.
  const char* kind = std::getenv(kKindVariable);
  const char* folder = std::getenv(kFolderVariable);
  ASSERT_TRUE(kind != nullptr && folder != nullptr);
  ModulePath = joinPath(fromUtf8(folder), kFakeExecutable);
  ModuleDirectory = fromUtf8(folder);
  // The parent looks for the files under this folder's _logs, named after the fake executable.
  installCrashHandler();
  const std::string asked(kind);
  // The segv and throw crashes are defined in this file; any other kind goes to the platform's
  // crashAsAsked, and a kind that does not crash reaches the failure below.
  if (asked == "segv") writeToAddress16();
  if (asked == "throw") throwWin32Code();
  crashAsAsked(asked);
  FAIL() << "did not crash: " << asked;
}

namespace {

void checkCrashFiles(const CrashCase& crash, const fs::path& folder, const CrashChildEnd& end) {
  SCOPED_TRACE(crash.kind);
  EXPECT_EQ(end.end, crash.end);
  std::vector<fs::path> files;
  // Sorted, the .dmp comes before the .log of the same stem, so files[0] is the dump and files[1]
  // the report.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder / "_logs")) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  const std::regex name("Crasher\\.exe \\d{4}-\\d\\d-\\d\\d \\d\\d;\\d\\d;\\d\\d\\.\\d{3} #" +
                        std::to_string(end.processId) + " #\\d+\\.dmp");
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), name)) << files[0];
  EXPECT_EQ(files[1], fs::path(files[0]).replace_extension(".log"));

  std::string expected = "==== ExceptionInfo ====\r\n" + format("ExceptionCode = 0x%08X\r\n", {crash.code});
  const std::string report = readFile(files[1]);
  // ExceptionFlags, ExceptionRecord and ExceptionAddress are not compared; only the head and the
  // stretch from NumberParameters to the start of MemoryInfo are.
  EXPECT_EQ(report.substr(0, expected.size()), expected);
  // The leading line break makes the match start at a line of its own.
  expected = format("\r\nNumberParameters = %u\r\n", {crash.parameters.size()});
  for (size_t i = 0; i < crash.parameters.size(); ++i) {
    expected += format("ExceptionInformation[%u] = 0x%zX\r\n", {i, crash.parameters[i]});
  }
  expected += "\r\n==== MemoryInfo ====\r\nPageFaultCount = ";
  EXPECT_NE(report.find(expected), std::string::npos) << report;
  // These counters depend on the run, so only being nonzero is checked; the final blank line must
  // end the report.
  EXPECT_TRUE(std::regex_search(report, std::regex("\r\nWorkingSetSize = [1-9]\\d*\r\n"))) << report;
  EXPECT_TRUE(std::regex_search(report, std::regex("\r\nPeakPagefileUsage = [1-9]\\d*\r\n\r\n$"))) << report;
  checkDump(files[0], crash);
}

}  // namespace

// The children run side by side: a full-memory dump takes a while to write.
TEST(CrashHandler, WritesTheReportAndTheDumpIntoLogs) {
  const std::vector<CrashCase> crashes = platformCrashCases();
  std::vector<std::unique_ptr<TempDir>> folders;
  std::vector<std::future<CrashChildEnd>> ends;
  for (const CrashCase& crash : crashes) {
    // Each child gets its own folder, held by pointer so the folder objects stay where they are as
    // the vector grows; std::launch::async starts every child at once.
    folders.push_back(std::make_unique<TempDir>());
    ends.push_back(std::async(std::launch::async, runCrashChild, crash.kind, folders.back()->path()));
  }
  for (size_t i = 0; i < crashes.size(); ++i) checkCrashFiles(crashes[i], folders[i]->path(), ends[i].get());
}
