#include "support/logger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/event.h"
#include "support/files.h"
#include "support/logger_native.h"
#include "support/text.h"
#include "support/thread.h"

namespace {

constexpr size_t kQueueBytes = 131072;
constexpr size_t kQueueUnits = kQueueBytes / sizeof(char16_t);
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kOverflowMarker = "[Buffer Overflow]\r\n";
constexpr std::u16string_view kLineEnd = u"\r\n";
// Lines queued within this pause join the pass after it; the queue holds far more than that many.
constexpr auto kBatchPause = std::chrono::milliseconds(2);
// How long a line waits for room in a full queue while the writer keeps up.
constexpr auto kRoomWait = std::chrono::milliseconds(250);

// The writer thread "wLogger" and the queue that producers fill. The log file is open only during a
// pass of the writer, which takes the day's file name from the time of that pass.
class wLogger final : public wThread {
public:
  explicit wLogger(const wLogClock& clock)
      : writeBuffer_(kQueueUnits),
        queue_(std::make_unique<char16_t[]>(kQueueUnits)),
        clock_(clock),
        counterFrequency_(clock.frequency()),
        lastLineCounter_(clock.counter()) {}
  ~wLogger() { stop(); }

  void setName(std::u16string_view name, std::u16string_view folder) {
    name_ = name.empty() ? formatText(u"wLogger_{:08X}", reinterpret_cast<uintptr_t>(this)) : std::u16string(name);
    logDirectory_ = joinPath(ModuleDirectory, folder);
  }

  void add(std::u16string_view text) {
    const wLocalTime time = clock_.localTime();
    const int64_t now = clock_.counter();
    char16_t prefix[32];
    const size_t prefixLength =
        formatLinePrefix(time, elapsedMicroseconds(lastLineCounter_.exchange(now), now, counterFrequency_), prefix);
    bool wake = false;
    {
      std::unique_lock guard(lock_);
      // A line goes in whole or not at all.
      const size_t units = prefixLength + text.size() + kLineEnd.size();
      const auto fits = [this, units] { return units <= kQueueUnits - pendingUnits_; };
      if (!fits() && units <= kQueueUnits) waitForRoom(guard, fits);
      if (!fits()) {
        overflowed_ = true;
      } else {
        char16_t* end = std::copy_n(prefix, prefixLength, queue_.get() + pendingUnits_);
        end = std::copy(text.begin(), text.end(), end);
        std::copy(kLineEnd.begin(), kLineEnd.end(), end);
        pendingUnits_ += units;
      }
      wake = std::exchange(wakeWanted_, false);
    }
    if (wake) signal();
  }

  void flush() {
    flushRequested_ = true;
    signal();
    flushedEvent_.wait();
    flushedEvent_.reset();
  }

  bool begin() override {
    createDirectories(logDirectory_);
    prepareLogWriter();
    return true;
  }

  // A flush request is answered only by a pass that began after it, so that the pass has seen every
  // line queued before the request. After a pass that wrote, the writer pauses briefly, so that under a
  // stream of lines each pass takes many of them: one open, write and close of the file, and one echo,
  // per batch instead of per line.
  bool loop() override {
    waitForSignal();
    const bool flushWanted = flushRequested_.exchange(false);
    const bool wrote = writePending();
    if (flushWanted) flushedEvent_.set();
    if (wrote && !flushRequested_) std::this_thread::sleep_for(kBatchPause);
    return true;
  }

private:
  // A line that finds the queue full waits a moment for the writer to take it, while the writer keeps
  // up, rather than being dropped: a burst on a busy machine may fill the queue before the writer gets
  // a processor. A writer that cannot open the file, or leaves a line waiting that long, does not keep
  // up until its next pass takes the queue: meanwhile lines that do not fit are dropped at once.
  template <typename Fits>
  void waitForRoom(std::unique_lock<std::mutex>& guard, Fits fits) {
    if (!writerKeepsUp_) return;
    if (!roomMade_.wait_for(guard, kRoomWait, [&] { return fits() || !writerKeepsUp_; })) writerKeepsUp_ = false;
  }

  bool hasPending() {
    std::lock_guard guard(lock_);
    return pendingUnits_ > 0;
  }

  size_t takeQueue() {
    std::lock_guard guard(lock_);
    std::copy_n(queue_.get(), pendingUnits_, writeBuffer_.data());
    wakeWanted_ = true;
    writerKeepsUp_ = true;
    roomMade_.notify_all();
    return std::exchange(pendingUnits_, 0);
  }

  // The text stays queued for a later pass, which the next line starts.
  void keepQueue() {
    std::lock_guard guard(lock_);
    wakeWanted_ = true;
    writerKeepsUp_ = false;
    roomMade_.notify_all();
  }

  std::u16string filePath(const wLocalTime& date) const {
    return joinPath(logDirectory_, name_ + formatText(u" {:04}-{:02}-{:02}.log", date.year, date.month, date.day));
  }

  // Text stays queued while the file cannot be opened, and nothing is echoed meanwhile.
  // Returns whether text was written.
  bool writePending() {
    if (!hasPending()) return false;
    const wNativeFile file = openLogFile(logDirectory_, filePath(clock_.localTime()));
    if (file == kNoFile) {
      keepQueue();
      return false;
    }
    if (logFileSize(file) == 0) writeLogFile(file, kByteOrderMark);
    while (const size_t units = takeQueue()) {
      const std::u16string_view text(writeBuffer_.data(), units);
      const std::string utf8 = toUtf8(text);
      if (!utf8.empty()) writeLogFile(file, utf8);
      echoLogText(text, utf8);
    }
    if (overflowed_.exchange(false)) writeLogFile(file, kOverflowMarker);
    closeLogFile(file);
    return true;
  }

  std::vector<char16_t> writeBuffer_;
  std::atomic<bool> overflowed_{false};
  std::atomic<bool> flushRequested_{false};
  wEvent flushedEvent_;
  std::u16string name_;
  std::u16string logDirectory_;
  std::unique_ptr<char16_t[]> queue_;
  size_t pendingUnits_ = 0;
  // A producer wakes the writer only when the writer has taken everything queued (or left it for a
  // later pass): while text waits, the writer is already due to take the lines that join it, so a
  // burst of lines costs one wake-up rather than one per line.
  bool wakeWanted_ = true;
  bool writerKeepsUp_ = true;
  std::condition_variable roomMade_;
  std::mutex lock_;
  const wLogClock clock_;
  const int64_t counterFrequency_;
  std::atomic<int64_t> lastLineCounter_;
};

std::atomic<wLogger*> Logger{nullptr};
// Calls that may be using the logger. stopLogger takes the logger away first and then waits for them
// to leave, so that every line they queued is written and none of them touches a destroyed logger.
// A count rather than a lock, so that threads logging at once do not queue up behind each other.
std::atomic<uint32_t> Users{0};

// Runs use(logger) unless no logger runs (or it is being stopped). A call counted before stopLogger
// reads the count is waited for; one counted after it finds the logger gone (both sides store, then
// load, in one total order).
template <typename Use>
void withLogger(Use use) {
  if (!Logger) return;  // after stopLogger, without counting
  Users.fetch_add(1);
  if (wLogger* logger = Logger) use(*logger);
  Users.fetch_sub(1);
}

}  // namespace

uint64_t elapsedMicroseconds(int64_t previous, int64_t now, int64_t frequency) {
  if (now <= previous || frequency <= 0) return 0;
  const uint64_t ticks = static_cast<uint64_t>(now) - static_cast<uint64_t>(previous);
  const uint64_t perSecond = static_cast<uint64_t>(frequency);
  const uint64_t seconds = ticks / perSecond;
  if (seconds > kElapsedCap / 1000000) return kElapsedCap;
  return std::min(seconds * 1000000 + ticks % perSecond * 1000000 / perSecond, kElapsedCap);
}

size_t formatLinePrefix(const wLocalTime& time, uint64_t elapsedMicroseconds, char16_t (&buffer)[32]) {
  const auto written = fmt::format_to_n(
      buffer, std::size(buffer), u"{:02}:{:02}:{:02}.{:03} {:04}.{:03}.{:03} ", time.hour, time.minute, time.second,
      time.milliseconds, elapsedMicroseconds / 1000000, elapsedMicroseconds / 1000 % 1000, elapsedMicroseconds % 1000);
  return std::min(written.size, std::size(buffer));
}

void startLogger(std::u16string_view name, const wLogClock& clock, std::u16string_view folder) {
  if (Logger) std::terminate();
  auto* logger = new wLogger(clock);
  Logger = logger;
  logger->setName(name, folder);
  try {
    logger->start(u"wLogger");
  } catch (...) {
    std::terminate();
  }
}

void stopLogger() {
  wLogger* logger = Logger.exchange(nullptr);
  if (!logger) std::terminate();
  // Once, at the end: a short poll, so that no call has to signal on its way out.
  while (Users.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  logger->flush();
  logger->stop();
  delete logger;
}

void flushLogger() {
  withLogger([](wLogger& logger) { logger.flush(); });
}

void logLine(std::u16string_view text) {
  withLogger([text](wLogger& logger) { logger.add(text); });
}

void logLineAnsi(std::string_view text) { logLine(fromAnsi(text)); }
