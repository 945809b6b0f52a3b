#include "support/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/event.h"
#include "support/files.h"
#include "support/text.h"
#include "tests/common/temp_dir.h"
#include "tests/support/logger_child.h"
#include "tests/support/stdout_capture.h"

namespace fs = std::filesystem;

namespace {

// The clock the logger under test reads: a local time and a 10 MHz counter that the test sets.
std::mutex FakeTimeLock;
wLocalTime FakeTime{};
std::atomic<int64_t> FakeCounter{0};
constexpr int64_t kFakeFrequency = 10000000;
constexpr int64_t kTicksPerSecond = kFakeFrequency;

void setFakeTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute, uint16_t second,
                 uint16_t milliseconds) {
  std::lock_guard guard(FakeTimeLock);
  FakeTime = {year, month, 0, day, hour, minute, second, milliseconds};
}

const wLogClock kFakeClock{
    [] {
      std::lock_guard guard(FakeTimeLock);
      return FakeTime;
    },
    [] { return FakeCounter.load(); },
    [] { return kFakeFrequency; },
};

// The same clock, except that it holds the line of one thread inside logLine until the test lets it go,
// and tells each thread whether its last logLine reached the logger.
std::atomic<std::thread::id> HeldThread;
wEvent HeldLineInside;
wEvent HeldLineGoes;
thread_local bool ReachedTheLogger = false;

const wLogClock kHoldingClock{
    [] {
      ReachedTheLogger = true;
      if (std::this_thread::get_id() == HeldThread.load()) {
        HeldLineInside.set();
        HeldLineGoes.wait();
      }
      return kFakeClock.localTime();
    },
    [] { return FakeCounter.load(); },
    [] { return kFakeFrequency; },
};

const std::string kMark = "\xEF\xBB\xBF";

std::string prefixOf(const wLocalTime& time, uint64_t elapsed) {
  char16_t buffer[32];
  return toUtf8(std::u16string_view(buffer, formatLinePrefix(time, elapsed, buffer)));
}

class Logger : public testing::Test {
protected:
  void SetUp() override {
    savedModuleDirectory_ = ModuleDirectory;
    ModuleDirectory = dir.path().u16string();
    setFakeTime(2026, 12, 4, 10, 20, 30, 40);
    FakeCounter = 0;
  }
  void TearDown() override { ModuleDirectory = savedModuleDirectory_; }

  fs::path logs() const { return dir.path() / "_logs"; }
  std::string logFile(const std::string& name) const { return readFile(logs() / name); }

  TempDir dir;

private:
  std::u16string savedModuleDirectory_;
};

}  // namespace

TEST(LoggerPrefix, ShowsTheTimeOfDayAndTheElapsedTime) {
  const struct {
    wLocalTime time;
    uint64_t elapsed;
    std::string prefix;
  } cases[] = {
      {{2026, 12, 5, 4, 12, 34, 56, 789}, 1500000, "12:34:56.789 0001.500.000 "},
      {{2026, 1, 4, 1, 0, 0, 0, 0}, 0, "00:00:00.000 0000.000.000 "},
      {{2026, 1, 4, 1, 1, 2, 3, 4}, 123456, "01:02:03.004 0000.123.456 "},
      {{2026, 1, 4, 1, 1, 2, 3, 4}, 7200000000, "01:02:03.004 7200.000.000 "},
      {{2026, 1, 4, 1, 23, 59, 59, 999}, kElapsedCap, "23:59:59.999 9999.999.999 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefixOf(c.time, c.elapsed), c.prefix);
    EXPECT_EQ(c.prefix.size(), kLinePrefixLength);
  }
}

TEST(LoggerPrefix, ElapsedTimeIsCappedAndNeverNegative) {
  const struct {
    int64_t previous, now, frequency;
    uint64_t microseconds;
  } cases[] = {
      {0, 1500000000, 1000000000, 1500000},                // 1.5 s on the Linux nanosecond counter
      {100, 100 + 15000000, 10000000, 1500000},            // 1.5 s on a 10 MHz counter
      {0, 7200 * 1000000000LL, 1000000000, 7200000000},    // two hours
      {0, 10800 * 1000000000LL, 1000000000, kElapsedCap},  // three hours
      {0, 9999999999LL * 1000, 1000000000, kElapsedCap},   // the largest value shown, exactly
      {0, INT64_MAX, 1000000000, kElapsedCap},             // no overflow on the way
      {0, 1, 3000000, 0},                                  // below one microsecond
      {5000, 4000, 1000000000, 0},                         // readings exchanged out of order
      {7, 7, 1000000000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elapsedMicroseconds(c.previous, c.now, c.frequency), c.microseconds) << c.previous << " " << c.now;
  }
}

TEST_F(Logger, WritesPrefixedLinesAfterAByteOrderMark) {
  startLogger(u"OrxUpdater", kFakeClock);
  FakeCounter = 15000000;
  logLine(u"first \uD55C\uAE00");
  FakeCounter += 7200 * kTicksPerSecond;
  logLineAnsi("Nothing to update!");
  FakeCounter += 3 * 3600 * kTicksPerSecond;
  logFormat(u"Failed to stop service. {} (0x{:08X})", std::u16string_view(u"Spooler"), 5u);
  FakeCounter += 1;
  logFormat(u"cut{}here", std::u16string_view(u"\0", 1));
  stopLogger();

  EXPECT_EQ(logFile("OrxUpdater 2026-12-04.log"), kMark +
                                                      "10:20:30.040 0001.500.000 first \xED\x95\x9C\xEA\xB8\x80\r\n"
                                                      "10:20:30.040 7200.000.000 Nothing to update!\r\n"
                                                      "10:20:30.040 9999.999.999 Failed to stop service. Spooler "
                                                      "(0x00000005)\r\n"
                                                      "10:20:30.040 0000.000.000 cut\r\n");
}

TEST_F(Logger, ASecondRunOfTheDayAppendsWithoutASecondMark) {
  for (const char16_t* text : {u"first run", u"second run"}) {
    startLogger(u"OrxUpdater", kFakeClock);
    logLine(text);
    stopLogger();
  }
  EXPECT_EQ(logFile("OrxUpdater 2026-12-04.log"),
            kMark + "10:20:30.040 0000.000.000 first run\r\n10:20:30.040 0000.000.000 second run\r\n");
}

TEST_F(Logger, TextAfterMidnightGoesToTheNextDaysFile) {
  setFakeTime(2026, 12, 31, 23, 59, 59, 999);
  startLogger(u"OrxUpdater", kFakeClock);
  logLine(u"before midnight");
  flushLogger();
  setFakeTime(2027, 1, 1, 0, 0, 0, 1);
  logLine(u"after midnight");
  stopLogger();
  EXPECT_EQ(logFile("OrxUpdater 2026-12-31.log"), kMark + "23:59:59.999 0000.000.000 before midnight\r\n");
  EXPECT_EQ(logFile("OrxUpdater 2027-01-01.log"), kMark + "00:00:00.001 0000.000.000 after midnight\r\n");
}

// While the folder is gone the text waits in the queue; lines that do not fit are dropped whole, and
// one marker follows the text once the file opens again.
TEST_F(Logger, KeepsTextWhileTheFolderIsGoneAndMarksDroppedLines) {
  const fs::path console = dir.path() / "console.txt";
  const std::u16string longest(65508, u'y');
  {
    StdoutCapture capture(console);
    startLogger(u"OrxUpdater", kFakeClock);
    flushLogger();
    fs::remove_all(logs());
    logLine(std::u16string(65509, u'x'));
    logLine(longest);
    logLine(u"z");
    flushLogger();
    EXPECT_FALSE(fs::exists(logs()));
    EXPECT_EQ(readFile(console), "") << "nothing is echoed while the file cannot be opened";
    fs::create_directory(logs());
    stopLogger();
  }
  EXPECT_EQ(logFile("OrxUpdater 2026-12-04.log"),
            kMark + "10:20:30.040 0000.000.000 " + toUtf8(longest) + "\r\n[Buffer Overflow]\r\n");
  EXPECT_NE(readFile(console).find(toUtf8(longest)), std::string::npos);
}

// Every line of every thread reaches the file and the console, each thread's lines in their order.
TEST_F(Logger, StopWritesEveryLineQueuedFromEveryThread) {
  const fs::path console = dir.path() / "console.txt";
  {
    StdoutCapture capture(console);
    startLogger(u"OrxUpdater", kFakeClock);
    std::vector<std::thread> producers;
    for (int thread = 0; thread < 4; ++thread) {
      producers.emplace_back([thread] {
        for (int line = 0; line < 200; ++line) logFormat(u"thread {} line {}", thread, line);
      });
    }
    for (auto& producer : producers) producer.join();
    stopLogger();
  }

  const std::string text = logFile("OrxUpdater 2026-12-04.log");
#ifndef _WIN32
  EXPECT_EQ(kMark + readFile(console), text);
#endif
  for (int thread = 0; thread < 4; ++thread) {
    size_t position = 0;
    for (int line = 0; line < 200; ++line) {
      const std::string expected =
          "0000.000.000 thread " + std::to_string(thread) + " line " + std::to_string(line) + "\r\n";
      position = text.find(expected, position);
      ASSERT_NE(position, std::string::npos) << expected;
    }
  }
}

// Threads that log faster than the writer drains wait for room in the queue rather than losing lines,
// while the writer keeps up: four times what the queue holds arrives whole and in order.
TEST_F(Logger, AFullQueueWaitsForTheWriterInsteadOfDroppingLines) {
  startLogger(u"OrxUpdater", kFakeClock);
  const std::u16string filler(200, u'f');
  std::vector<std::thread> producers;
  for (int thread = 0; thread < 4; ++thread) {
    producers.emplace_back([thread, &filler] {
      for (int line = 0; line < 300; ++line) logFormat(u"thread {} line {} {}", thread, line, filler);
    });
  }
  for (auto& producer : producers) producer.join();
  stopLogger();

  const std::string text = logFile("OrxUpdater 2026-12-04.log");
  EXPECT_EQ(text.find("[Buffer Overflow]"), std::string::npos);
  for (int thread = 0; thread < 4; ++thread) {
    size_t position = 0;
    for (int line = 0; line < 300; ++line) {
      position = text.find(" thread " + std::to_string(thread) + " line " + std::to_string(line) + " ", position);
      ASSERT_NE(position, std::string::npos) << "thread " << thread << " line " << line;
    }
  }
}

// The writer is woken by the lines themselves, not only by a flush or the stop: a line logged after a
// burst from several threads, or after passes that could not open the file, reaches the file on its own.
TEST_F(Logger, LinesReachTheFileWithoutAFlush) {
  const fs::path file = logs() / "OrxUpdater 2026-12-04.log";
  const auto waitForText = [&file](const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(file) && readFile(file).find(wanted) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  startLogger(u"OrxUpdater", kFakeClock);
  std::vector<std::thread> producers;
  for (int thread = 0; thread < 4; ++thread) {
    producers.emplace_back([thread] {
      for (int line = 0; line < 100; ++line) logFormat(u"thread {} line {}", thread, line);
    });
  }
  for (auto& producer : producers) producer.join();
  logLine(u"after the burst");
  EXPECT_TRUE(waitForText(" after the burst\r\n"));

  fs::remove_all(logs());
  logLine(u"while the folder is gone");
  flushLogger();
  fs::create_directory(logs());
  logLine(u"once it is back");
  EXPECT_TRUE(waitForText(" while the folder is gone\r\n10:20:30.040 0000.000.000 once it is back\r\n"));
  stopLogger();
}

// A line that is being logged while stopLogger runs is written, and the logger is not destroyed
// under it: stopLogger waits for it to leave logLine.
TEST_F(Logger, StopWritesALineLoggedWhileItStops) {
  startLogger(u"OrxUpdater", kHoldingClock);
  std::thread producer([] {
    HeldThread = std::this_thread::get_id();
    logLine(u"held line");
  });
  HeldLineInside.wait();
  std::thread stopper([] { stopLogger(); });
  // Once a line no longer reaches the logger, stopLogger has taken it away.
  do {
    ReachedTheLogger = false;
    logLine(u"probe");
    std::this_thread::yield();
  } while (ReachedTheLogger);
  HeldLineGoes.set();
  producer.join();
  stopper.join();
  HeldThread = std::thread::id();
  EXPECT_NE(logFile("OrxUpdater 2026-12-04.log").find(" held line\r\n"), std::string::npos);
}

// Run by the test below, with its standard output on a pipe that nobody reads and its module folder
// in an environment variable: echoing more lines than the pipe holds must not keep the logger from
// flushing and stopping. The child ends at once after stopping, before anything else is written to the
// full pipe.
TEST(LoggerChild, DISABLED_StopsWithAConsoleThatNobodyReads) {
  const char* folder = std::getenv(kChildFolderVariable);
  ASSERT_NE(folder, nullptr);
  ModuleDirectory = fromUtf8(folder);
  setFakeTime(2026, 12, 4, 10, 20, 30, 40);
  startLogger(u"OrxUpdater", kFakeClock);
  const std::u16string filler(200, u'x');
  for (int line = 0; line < 2000; ++line) {
    logFormat(u"line {} {}", line, filler);
    if (line % 100 == 99) flushLogger();
  }
  stopLogger();
  std::_Exit(0);
}

TEST_F(Logger, StopReturnsWhenNobodyReadsTheConsole) {
  EXPECT_EQ(runWithUnreadStandardOutput("LoggerChild.DISABLED_StopsWithAConsoleThatNobodyReads", dir.path()), 0);
  EXPECT_NE(logFile("OrxUpdater 2026-12-04.log").find("line 1999 "), std::string::npos);
}

TEST_F(Logger, EchoesEachPassToTheConsole) {
  const fs::path console = dir.path() / "console.txt";
  {
    StdoutCapture capture(console);
    startLogger(u"OrxUpdater", kFakeClock);
    logLine(u"echo one \uD55C\uAE00");
    flushLogger();
    logLine(u"echo two");
    stopLogger();
  }
  const std::string echoed = readFile(console);
  EXPECT_NE(echoed.find("echo two"), std::string::npos) << "a character the console lacks does not end later echoes";
#ifndef _WIN32
  EXPECT_EQ(kMark + echoed, logFile("OrxUpdater 2026-12-04.log"));
#endif
}

TEST_F(Logger, AnEmptyNameIsReplacedByTheLoggersAddress) {
  startLogger(u"", kFakeClock);
  logLine(u"unnamed");
  stopLogger();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(logs())) names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("wLogger_[0-9A-F]{8,16} 2026-12-04\\.log"))) << names[0];
}

TEST_F(Logger, LinesWithoutALoggerAreDropped) {
  logLine(u"nobody listens");
  flushLogger();
  EXPECT_FALSE(fs::exists(logs()));
}

TEST(LoggerDeathTest, StartingOrStoppingOutOfTurnEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(stopLogger(), "");
  EXPECT_DEATH(
      {
        ModuleDirectory = executablePath();  // a file: the logger cannot make its folder below it
        startLogger(u"first");
        startLogger(u"second");
      },
      "");
}
