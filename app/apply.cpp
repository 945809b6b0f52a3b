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
#include "app/journal.h"
#include "app/update_plan.h"
#include "app/update_request.h"
#include "app/verified_files.h"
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

std::u16string fullPath(std::u16string_view relative) { return joinPath(ModuleDirectory, relative); }

std::u16string parentOf(std::u16string_view relative) {
  const size_t separator = relative.rfind(kPathSeparator);
  return std::u16string(separator == std::u16string_view::npos ? std::u16string_view() : relative.substr(0, separator));
}

// A manifest path ("/" or "\" separated) appended to the program folder; an absolute path replaces it.
std::u16string manifestPath(std::u16string_view name) {
  std::u16string native(name);
  std::replace_if(native.begin(), native.end(), [](char16_t unit) { return unit == u'/' || unit == u'\\'; },
                  kPathSeparator);
  return (std::filesystem::path(ModuleDirectory) / std::filesystem::path(native)).u16string();
}

// Removes a file, a link, or a folder with its whole tree, and says how that went.
void removePath(std::u16string_view relative) {
  const uint32_t error = removeTree(relative);
  if (error == 0) logFormat(u"Deleted. {}", fullPath(relative));
  else logFormat(u"Failed to delete. {} (0x{:08X})", fullPath(relative), error);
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

// A manifest deletes inside the program folder only: an absolute, rooted or climbing path, one in the
// updater's own folders or one that leads through a link could name anything on the machine.
void deletePaths(const wJsonObject& manifest) {
  for (const std::u16string& name : namesOf(manifest, u"delete")) {
    const std::optional<std::u16string> relative = relativePathInside(name);
    const wPathStatus status = relative ? pathStatus(*relative) : wPathStatus{};
    if (!relative || status.throughLink) {
      logFormat(u"Refused to delete a path outside the program folder. {}", name);
      continue;
    }
    if (status.exists) removePath(*relative);
  }
}

using wUseCounts = std::map<std::vector<uint8_t>, int32_t, wDigestOrder>;

// How many plan entries have each digest.
wUseCounts useCountsOfPlan() {
  wUseCounts useCounts;
  for (const wHttpShare::FileInfo& entry : UpdatePlan) ++useCounts[entry.hash];
  return useCounts;
}

std::u16string stagedFile(const std::vector<uint8_t>& hash) { return joinPath(u"_update", toHex(hash)); }

// The staged file an entry of the digest takes while `later` entries of it are still to come: the last
// one takes the downloaded file itself, the others a copy each.
std::u16string stagedCopy(const std::vector<uint8_t>& hash, int32_t later) {
  return later == 0 ? stagedFile(hash) : formatText(u"{}.{}", stagedFile(hash), later);
}

// Copies a file that several entries share once for each but the last, before anything is touched: then
// putting the files in place only renames, and a disk too full for a copy stops the update here instead
// of after a target was replaced. False, with the copies made removed again, when one fails.
bool makeStagedCopies() {
  std::vector<std::u16string> made;
  for (const auto& [hash, count] : useCountsOfPlan()) {
    for (int32_t later = 1; later < count; ++later) {
      const std::u16string copy = stagedCopy(hash, later);
      if (const uint32_t error = copyFile(stagedFile(hash), copy); error != 0) {
        logFormat(u"Failed to write. {} (0x{:08X})", fullPath(copy), error);
        for (const std::u16string& path : made) removeTree(path);
        return false;
      }
      made.push_back(copy);
    }
  }
  flushFolder(u"_update");
  return true;
}

// Every plan entry with the staged file it takes and that file's identity now, when it was verified.
std::vector<wJournalFile> journalFiles() {
  wUseCounts useCounts = useCountsOfPlan();
  std::vector<wJournalFile> files;
  for (const wHttpShare::FileInfo& entry : UpdatePlan) {
    const std::u16string source = stagedCopy(entry.hash, --useCounts[entry.hash]);
    files.push_back({entry, source, fileIdentity(source).value_or(wFileIdentity{})});
  }
  return files;
}

// The program's own executables (this one and its twin) are replaced last: until then a cut-off run
// leaves the updater that wrote the journal in place to finish it.
bool isOwnExecutable(const wJournalFile& file) {
  const std::u16string target = fullPath(file.entry.path);
  return target == ModulePath || target == joinPath(ModuleDirectory, u"OrxShare" + std::u16string(kExecutableSuffix));
}

// Moves the staged file over the target, retrying while something holds the target; false once it gave
// up. A folder in the way is removed first, and from the second failure on the target is renamed aside
// (to its name with "~").
bool putInPlace(const wJournalFile& file) {
  const std::u16string& source = file.source;
  const std::u16string& target = file.entry.path;
  const std::optional<wFileIdentity> staged = fileIdentity(source);
  if (!staged || *staged != file.identity || staged->size != file.entry.size) {
    logFormat(u"Refused a staged file that changed after it was verified. {}", fullPath(source));
    return false;
  }
  const wPathStatus replaced = pathStatus(target);
  setPlacedPermissions(source, replaced);
  for (int attempt = 1;; ++attempt) {
    const wPathStatus status = pathStatus(target);
    if (status.directory && !status.link) removePath(target);
    createFolders(parentOf(target));
    const uint32_t error = replaceFile(source, target);
    if (error == 0) return true;
    logFormat(u"Failed to replace. {} (0x{:08X})", fullPath(target), error);
    if (attempt == kReplaceAttempts || error == kErrorLinkRefused) return false;
    if (attempt >= 2) moveAside(target);
    sleepMilliseconds(attempt <= 2 ? 100 : 500);
  }
}

// Writes the entries of every folder the files went into, and of the folders above them, to the disk.
void flushFolders(const std::vector<wJournalFile>& files) {
  std::set<std::u16string> folders = {u"", u"_update"};
  for (const wJournalFile& file : files) {
    for (std::u16string folder = parentOf(file.entry.path); !folder.empty(); folder = parentOf(folder)) {
      folders.insert(folder);
    }
  }
  // Deeper folders first: a folder created by this run is flushed before the entry naming it.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) flushFolder(*folder);
}

// Puts every file of the journal still staged in place, the program's own executables last; false when
// a file was given up. The staged file of a given-up entry stays in "_update" under the digest's own
// name, where the next run finds it.
bool replaceFiles(const std::vector<wJournalFile>& files) {
  std::vector<const wJournalFile*> order;
  for (const wJournalFile& file : files) {
    if (!isOwnExecutable(file)) order.push_back(&file);
  }
  for (const wJournalFile& file : files) {
    if (isOwnExecutable(file)) order.push_back(&file);
  }
  std::map<std::vector<uint8_t>, std::u16string, wDigestOrder> leftOver;
  for (const wJournalFile* file : order) {
    // A staged file that is gone was put in place by the run that wrote the journal.
    if (!pathStatus(file->source).exists) continue;
    const std::u16string target = fullPath(file->entry.path);
    if (putInPlace(*file)) {
      logFormat(u"Replaced. {}", target);
    } else {
      logFormat(u"Gave up replacing. {}", target);
      leftOver.emplace(file->entry.hash, file->source);
    }
  }
  for (const auto& [hash, source] : leftOver) {
    if (!pathStatus(stagedFile(hash)).exists) replaceFile(source, stagedFile(hash));
  }
  flushFolders(files);
  return leftOver.empty();
}

void startServices(const wJsonObject& manifest) {
  controlServices(manifest, u"start", startService, u"Started service. {}", u"Failed to start service. {} (0x{:08X})");
}

void launchProgram(const wJsonObject& manifest, const std::u16string& extraArgument) {
  const std::u16string exe = manifest.getString(u"exe");
  if (exe.empty()) return;
  const std::optional<std::u16string> inside = normalisedPath(exe);
  if (inside && isOwnFolderPath(*inside)) {
    logFormat(u"Refused to launch a program in the updater's own folders. {}", fullPath(*inside));
    return;
  }
  const std::u16string path = inside ? fullPath(*inside) : manifestPath(exe);
  std::u16string arguments = manifest.getString(u"arg");
  if (!extraArgument.empty()) arguments += u" " + extraArgument;
  const auto noWindowValue = manifest.getBoolean(u"noWindow");
  const bool noWindow = noWindowValue && noWindowValue->value;
  const wStartupInfo startupInfo = noWindow ? wStartupInfo{kStartfUseShowWindow, kShowHide} : wStartupInfo{};
  // The manifest carries no permission bits; a program it put into the folder is made runnable, while
  // files elsewhere are the system's and keep theirs.
  if (inside) makeExecutable(*inside);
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

// Records that a step is done; a journal that cannot be advanced makes a later run redo the step.
void advance(wJournal& journal, wApplyStep step) {
  journal.step = step;
  writeJournal(journal);
}

bool anyStillStaged(const std::vector<wJournalFile>& files) {
  return std::any_of(files.begin(), files.end(),
                     [](const wJournalFile& file) { return pathStatus(file.source).exists; });
}

// Lists the staged files still to be put in place, so that the share service takes their digests
// instead of reading them again once they are. Only a saving: a failure is logged and the apply goes on.
void listVerifiedFiles(const std::vector<wJournalFile>& files) {
  std::vector<wVerifiedFile> verified;
  for (const wJournalFile& file : files) {
    verified.push_back({file.entry.hash, file.source, file.identity.volume, file.identity.index, file.entry.size});
  }
  createFolders(u"_state");
  if (const uint32_t error = writeVerifiedFiles(verified); error != 0) {
    logFormat(u"Failed to write. {} (0x{:08X})", fullPath(verifiedFilesName()), error);
  }
}

// Runs the apply from the journal's step to its end. The journal goes before "_update" does: a run cut
// off while the folder is removed has nothing left to finish.
void runApply(wJournal& journal) {
  const wJsonObject& actions = *journal.actions;
  if (journal.step < wApplyStep::Replaced) listVerifiedFiles(journal.files);
  if (journal.step < wApplyStep::Replaced) {
    stopServices(actions);
    closeWindows(actions);
    notifyPipes(actions);
    terminateProcesses(actions);
  }
  if (journal.step < wApplyStep::Deleted) {
    deletePaths(actions);
    advance(journal, wApplyStep::Deleted);
  }
  if (journal.step < wApplyStep::Replaced) {
    replaceFiles(journal.files);
    advance(journal, wApplyStep::Replaced);
  }
  if (journal.step < wApplyStep::Started) {
    startServices(actions);
    advance(journal, wApplyStep::Started);
  }
  launchProgram(actions, journal.extraArgument);
  const bool everyFileReplaced = !anyStillStaged(journal.files);
  removeJournal();
  if (everyFileReplaced) removeTree(u"_update");
}

}  // namespace

void applyUpdate(const wJsonObject& manifest) {
  if (!makeStagedCopies()) return;
  wJournal journal{actionsOf(manifest), ExtraArgument, journalFiles(), wApplyStep::Begun};
  createFolders(u"_update");
  if (const uint32_t error = writeJournal(journal); error != 0) {
    logFormat(u"Failed to write. {} (0x{:08X})", fullPath(journalName()), error);
    return;
  }
  runApply(journal);
}

void finishInterruptedUpdate() {
  if (pathStatus(u"_update").link) return;
  std::optional<wJournal> journal = readJournal();
  if (!journal) {
    // A run cut off between removing its journal and its emptied staging folder leaves the folder.
    removeEmptyFolder(u"_update");
    return;
  }
  logLine(u"Finishing an interrupted update.");
  runApply(*journal);
}
