#include "app/apply.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/apply_native.h"
#include "app/update_plan.h"
#include "app/update_request.h"
#include "control/control.h"
#include "json/json.h"
#include "support/files.h"
#include "support/format.h"
#include "support/logger.h"
#include "support/text.h"

namespace {

// Image names ordered as _wcsnicmp orders them: ignoring case (ASCII letters, as in the C locale),
// over the length of the shorter name, which then sorts first.
struct wIgnoringCaseOrder {
  static char16_t folded(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? unit - u'A' + u'a' : unit; }
  bool operator()(const std::u16string& left, const std::u16string& right) const {
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                        [](char16_t a, char16_t b) { return folded(a) < folded(b); });
  }
};
using wImageNameSet = std::set<std::u16string, wIgnoringCaseOrder>;

void sleepMilliseconds(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// The non-empty strings of one of the manifest's arrays, in order; none when the key holds no array.
std::vector<std::u16string> namesOf(const wJsonObject& manifest, std::u16string_view key) {
  std::vector<std::u16string> names;
  const auto array = manifest.getArray(key);
  if (!array) return names;
  for (size_t index = 0; index < array->elements.size(); ++index) {
    std::u16string name = array->stringAt(index);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::u16string stagingFolder() { return joinPath(ModuleDirectory, u"_update"); }

std::u16string parentOf(const std::u16string& path) {
  return std::filesystem::path(path).parent_path().u16string();
}

// A manifest path ("/" or "\" separated) appended to the program folder; an absolute path replaces it.
std::u16string manifestPath(std::u16string_view name) {
  std::u16string native(name);
  std::replace_if(native.begin(), native.end(), [](char16_t unit) { return unit == u'/' || unit == u'\\'; },
                  kPathSeparator);
  return (std::filesystem::path(ModuleDirectory) / std::filesystem::path(native)).u16string();
}

// Removes a file, or a folder with its whole tree, and says how that went.
void removePath(const std::u16string& path, const wPathStatus& status) {
  setNormalAttributes(path);
  const uint32_t error = status.directory ? removeAll(path) : deleteFile(path);
  if (error == 0) logFormat(u"Deleted. {}", path);
  else logFormat(u"Failed to delete. {} (0x{:08X})", path, error);
}

// Stops or starts each service that the key names, in order, and logs how each went.
void controlServices(const wJsonObject& manifest, std::u16string_view key, uint32_t (*control)(std::u16string_view),
                     std::u16string_view done, std::u16string_view failed) {
  for (const std::u16string& name : namesOf(manifest, key)) {
    const uint32_t error = control(name);
    if (error == 0) logFormat(done, name);
    else logFormat(failed, name, error);
  }
}

void stopServices(const wJsonObject& manifest) {
  controlServices(manifest, u"stop", stopService, u"Stopped service. {}", u"Failed to stop service. {} (0x{:08X})");
}

// The processes of the snapshot whose image name is in the set, each logged with its id and the path it
// runs from: a process of that name started by any user, from anywhere, is one of them.
std::vector<ProcessEntry> namedProcesses(const wImageNameSet& names) {
  std::vector<ProcessEntry> named;
  for (ProcessEntry& entry : listProcesses()) {
    if (!names.contains(entry.imageName)) continue;
    logFormat(u"Found a process. {}({}) {}", entry.imageName, entry.processId, processImagePath(entry.processId));
    named.push_back(std::move(entry));
  }
  return named;
}

// Closes every named process that has a main window; they are all asked at once and share one wait.
void closeWindows(const wJsonObject& manifest) {
  const std::vector<std::u16string> names = namesOf(manifest, u"close");
  if (names.empty()) return;
  std::vector<wCloseTarget> targets;
  for (ProcessEntry& entry : namedProcesses(wImageNameSet(names.begin(), names.end()))) {
    const wNativeWindow window = findMainWindow(entry.processId);
    if (window == kNoWindow) continue;
    logFormat(u"Closing... {}({})", entry.imageName, entry.processId);
    targets.push_back({std::move(entry), window});
  }
  const std::vector<wCloseOutcome> outcomes = closeProcesses(targets);
  for (size_t index = 0; index < targets.size(); ++index) {
    const ProcessEntry& entry = targets[index].entry;
    if (outcomes[index] == wCloseOutcome::Ended) logFormat(u"Closed. {}({})", entry.imageName, entry.processId);
    if (outcomes[index] == wCloseOutcome::StillRunning) {
      logFormat(u"Failed to close. {}({})", entry.imageName, entry.processId);
    }
  }
}

// Opens each pipe once, so that its server knows the update is about to replace files. A server that
// runs as none of the accounts trusted with that (root, or a user of the services the manifest names)
// could be anyone's squatter on the name: it is not spoken to.
void notifyPipes(const wJsonObject& manifest) {
  std::vector<std::u16string> services = namesOf(manifest, u"stop");
  for (std::u16string& name : namesOf(manifest, u"start")) services.push_back(std::move(name));
  bool anyOpened = false;
  for (const std::u16string& name : namesOf(manifest, u"pipe")) {
    const wPipeOutcome outcome = notifyPipe(name, services, [&name] { logFormat(u"Pipe connected. {}", name); });
    if (outcome == wPipeOutcome::Untrusted) logFormat(u"Refused a pipe served by an untrusted process. {}", name);
    anyOpened |= outcome == wPipeOutcome::Notified;
  }
  if (anyOpened) sleepMilliseconds(100);
}

// Terminates every named process.
void terminateProcesses(const wJsonObject& manifest) {
  const std::vector<std::u16string> names = namesOf(manifest, u"kill");
  if (names.empty()) return;
  for (const ProcessEntry& entry : namedProcesses(wImageNameSet(names.begin(), names.end()))) {
    const uint32_t error = killProcess(entry);
    if (error == 0) logFormat(u"Terminated. {}({})", entry.imageName, entry.processId);
    else logFormat(u"Failed to terminate. {}({}) (0x{:08X})", entry.imageName, entry.processId, error);
  }
}

// A manifest deletes inside the program folder only: an absolute, rooted or climbing path could name
// anything on the machine.
void deletePaths(const wJsonObject& manifest) {
  for (const std::u16string& name : namesOf(manifest, u"delete")) {
    const std::optional<std::u16string> relative = relativePathInside(name);
    if (!relative) {
      logFormat(u"Refused to delete a path outside the program folder. {}", name);
      continue;
    }
    const std::u16string path = joinPath(ModuleDirectory, *relative);
    const wPathStatus status = pathStatus(path);
    if (status.exists) removePath(path, status);
  }
}

// Moves the staged file to the target, retrying while something holds the target; false once it gave
// up. From the second failure on the target is renamed aside (to its name with "~"), which Windows
// allows for a running program that it does not let delete or overwrite.
bool putInPlace(const std::u16string& source, const std::u16string& target) {
  std::optional<wPathStatus> replaced;
  for (int attempt = 1;; ++attempt) {
    const wPathStatus status = pathStatus(target);
    if (!replaced) replaced = status;
    if (status.exists) removePath(target, status);
    createDirectories(parentOf(target));
    const uint32_t error = moveFile(source, target);
    if (error == 0) {
      setPlacedPermissions(target, *replaced);
      return true;
    }
    logFormat(u"Failed to replace. {} (0x{:08X})", target, error);
    if (attempt == kReplaceAttempts) return false;
    if (attempt >= 2) moveFile(target, target + u"~");
    sleepMilliseconds(attempt <= 2 ? 100 : 500);
  }
}

using wUseCounts = std::map<std::vector<uint8_t>, int32_t, wDigestOrder>;

// How many plan entries have each digest.
wUseCounts useCountsOfPlan() {
  wUseCounts useCounts;
  for (const wHttpShare::FileInfo& entry : UpdatePlan) ++useCounts[entry.hash];
  return useCounts;
}

std::u16string stagedFile(const std::vector<uint8_t>& hash) { return joinPath(stagingFolder(), toHex(hash)); }

// The staged file an entry of the digest takes while `later` entries of it are still to come: the last
// one takes the downloaded file itself, the others a copy each.
std::u16string stagedCopy(const std::vector<uint8_t>& hash, int32_t later) {
  return later == 0 ? stagedFile(hash) : formatText(u"{}.{}", stagedFile(hash), later);
}

// Copies a file that several entries share once for each but the last, before anything is touched: then
// putting the files in place only renames, and a disk too full for a copy stops the update here instead
// of after a target was deleted. False, with the copies made removed again, when one fails.
bool makeStagedCopies() {
  std::vector<std::u16string> made;
  for (const auto& [hash, count] : useCountsOfPlan()) {
    for (int32_t later = 1; later < count; ++later) {
      const std::u16string copy = stagedCopy(hash, later);
      if (const uint32_t error = copyFile(stagedFile(hash), copy); error != 0) {
        logFormat(u"Failed to write. {} (0x{:08X})", copy, error);
        for (const std::u16string& path : made) deleteFile(path);
        return false;
      }
      made.push_back(copy);
    }
  }
  return true;
}

// Puts every planned file in place; false when a file was given up. The staged file of a given-up
// entry stays in "_update" under the digest's own name, where the next run finds it.
bool replaceFiles() {
  wUseCounts useCounts = useCountsOfPlan();
  std::map<std::vector<uint8_t>, std::u16string, wDigestOrder> leftOver;
  for (const wHttpShare::FileInfo& entry : UpdatePlan) {
    const std::u16string source = stagedCopy(entry.hash, --useCounts[entry.hash]);
    const std::u16string target = joinPath(ModuleDirectory, entry.path);
    if (putInPlace(source, target)) {
      logFormat(u"Replaced. {}", target);
    } else {
      logFormat(u"Gave up replacing. {}", target);
      leftOver.emplace(entry.hash, source);
    }
  }
  for (const auto& [hash, source] : leftOver) {
    if (!pathStatus(stagedFile(hash)).exists) moveFile(source, stagedFile(hash));
  }
  return leftOver.empty();
}

void startServices(const wJsonObject& manifest) {
  controlServices(manifest, u"start", startService, u"Started service. {}", u"Failed to start service. {} (0x{:08X})");
}

void launchProgram(const wJsonObject& manifest) {
  const std::u16string exe = manifest.getString(u"exe");
  if (exe.empty()) return;
  const std::u16string path = manifestPath(exe);
  std::u16string arguments = manifest.getString(u"arg");
  if (!ExtraArgument.empty()) arguments += u" " + ExtraArgument;
  const auto noWindowValue = manifest.getBoolean(u"noWindow");
  const bool noWindow = noWindowValue && noWindowValue->value;
  const wStartupInfo startupInfo = noWindow ? wStartupInfo{kStartfUseShowWindow, kShowHide} : wStartupInfo{};
  // The manifest carries no permission bits; a program it put into the folder is made runnable, while
  // files elsewhere are the system's and keep theirs.
  if (relativePathInside(exe)) makeExecutable(path);
  wProcessInformation processInfo;
  const uint32_t error =
      createProcess(path, arguments, noWindow ? kCreateNoWindow : kCreateNewConsole, ModuleDirectory, startupInfo,
                    processInfo);
  if (error == 0) {
    closeProcessInformation(processInfo);
    logFormat(u"Created a process. {} {}", path, arguments);
  } else {
    logFormat(u"Failed to create a process. {} {} (0x{:08X})", path, arguments, error);
  }
}

void removeStagingFolder() { removeAll(stagingFolder()); }

}  // namespace

void applyUpdate(const wJsonObject& manifest) {
  if (!makeStagedCopies()) return;
  stopServices(manifest);
  closeWindows(manifest);
  notifyPipes(manifest);
  terminateProcesses(manifest);
  deletePaths(manifest);
  const bool everyFileReplaced = replaceFiles();
  startServices(manifest);
  launchProgram(manifest);
  if (everyFileReplaced) removeStagingFolder();
}
