#pragma once
// The process's running log: a daily UTF-8 file under "_logs" beside the executable, echoed to the
// console. Any thread may log once the logger is started.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/clock.h"
#include "support/format.h"

// Where the logger reads the time: the system's clock, or a test's.
struct wLogClock {
  wLocalTime (*localTime)() = ::localTime;
  int64_t (*counter)() = queryCounter;
  int64_t (*frequency)() = queryCounterFrequency;
};

// The folder beside the executable that receives the log files of OrxUpdater.
constexpr std::u16string_view kLogFolder = u"_logs";

// Starts the one logger of the process (a second start terminates the process), writing into folder,
// a path relative to the executable's folder. Each program logs into a folder of its own, so that one
// running as root never writes into a folder that a less privileged program may write.
void startLogger(std::u16string_view name, const wLogClock& clock = {}, std::u16string_view folder = kLogFolder);
// Writes out everything queued, stops the writer and destroys the logger (terminates without one).
// Lines that other threads are logging meanwhile are written too; a call that begins once stopLogger
// has begun finds no logger.
void stopLogger();
// Returns once every line queued before the call is written (or could not be, the file not opening).
void flushLogger();
// Lines logged while no logger runs are dropped.
void logLine(std::u16string_view text);
void logLineAnsi(std::string_view text);

template <typename... Args>
void logFormat(std::u16string_view pattern, const Args&... args) {
  std::u16string text = formatText(pattern, args...);
  logLine(std::u16string_view(text.c_str()));  // the text up to its first NUL
}

// The parts of a line's prefix, "HH:MM:SS.mmm SSSS.mmm.uuu ".
constexpr uint64_t kElapsedCap = 9999999999;  // microseconds
constexpr size_t kLinePrefixLength = 26;
// Microseconds between two counter readings, at most kElapsedCap; 0 when the later reading is the
// smaller one (two producers exchanging their readings in the other order).
uint64_t elapsedMicroseconds(int64_t previous, int64_t now, int64_t frequency);
// Writes the prefix into buffer and returns its length (kLinePrefixLength).
size_t formatLinePrefix(const wLocalTime& time, uint64_t elapsedMicroseconds, char16_t (&buffer)[32]);
