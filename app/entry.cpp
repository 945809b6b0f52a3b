#include "app/entry.h"

#include <chrono>
#include <string>
#include <thread>

#include "app/apply.h"
#include "app/run_lock.h"
#include "app/update_request.h"
#include "crash/crash.h"
#include "net/networking.h"
#include "support/completion_port.h"
#include "support/files.h"
#include "support/host.h"
#include "support/logger.h"
#include "support/text.h"

namespace {

// The per-boot machine identifier exists from process start-up on, before the entry runs.
const std::u16string BootIdentifier = machineIdentifier();

// One run at a time changes the installation; the one that holds the lock first finishes what an
// interrupted run left, then does its own update.
void runExclusively(std::u16string_view argument) {
  const wRunLock lock;
  if (lock.error() == kErrorLockViolation) {
    logLine(u"Another update is running: this run ends without changing anything.");
    return;
  }
  if (lock.error() != 0) {
    logFormat(u"Failed to lock. {} (0x{:08X})", wRunLock::path(), lock.error());
    return;
  }
  finishInterruptedUpdate();
  runArgument(argument);
}

void waitForSocketsToDrain() {
  while (LiveSocketCount.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

int runEntry(std::span<const std::u16string> arguments) {
  if (arguments.size() < 2) return 0;

  prepareProcess();
  clearZoneIdentifiers();
  installCrashHandler();
  startLogger(u"OrxUpdater");
  logLine(std::u16string(64, u'='));
  logFormat(u"OrxUpdater {} {} {}", 1, u"x64", u"Release");
  startNetworking();
  addFirewallRule(u"", u"");

  runExclusively(percentDecode(arguments[1]));

  cleanupNetworking();
  waitForSocketsToDrain();
  logLine(std::u16string(64, u'-'));
  stopLogger();
  shutdownGdiplus();
  shutdownCompletionEngine();
  return 0;
}
