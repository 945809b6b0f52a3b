// The apply phase with real files, processes, pipes and the service manager, on both platforms.
#include "tests/app/apply_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/apply.h"
#include "app/apply_native.h"
#include "app/journal.h"
#include "app/update_plan.h"
#include "app/update_request.h"
#include "json/json.h"
#include "support/files.h"
#include "support/format.h"
#include "support/logger.h"
#include "support/text.h"
#include "tests/common/log_reader.h"
#include "tests/common/pipe_server.h"

namespace fs = std::filesystem;

namespace {

// In the record mode the child writes startRecord() to a ".part" file and renames it into place,
// so a reader never sees it half written. _Exit ends the child without static destructors or the
// test framework. Every other mode sleeps until the child is ended from outside.
[[noreturn]] void runChildMode(const std::string& mode) {
  if (mode.rfind("record:", 0) == 0) {
    const fs::path file = fs::path(fromUtf8(mode.substr(7)));
    const fs::path part = fs::path(file).concat(".part");
    std::ofstream(part, std::ios::binary) << startRecord();
    fs::rename(part, file);
    std::_Exit(0);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Started in a child mode, this program acts as the child before any test runs.
const bool childModeChecked = [] {
  // An unset or empty variable means this is the test run itself, and the program goes on to the
  // tests.
  const char* mode = std::getenv(kApplyChildVariable);
  if (mode != nullptr && *mode != '\0') runChildMode(mode);
  return true;
}();

std::vector<uint8_t> digestOf(std::string_view bytes) {
  Sha1Context context;
  sha1Init(context);
  // The length is cast to 32 bits, which the short test contents fit.
  sha1Update(context, bytes.data(), static_cast<uint32_t>(bytes.size()));
  const Sha1Digest digest = sha1Final(context);
  return {digest.begin(), digest.end()};
}

std::string utf8(const std::u16string& text) { return toUtf8(text); }

// A JSON string holding text.
std::string jsonString(const std::u16string& text) {
  std::string json = "\"";
  // Only quotes and backslashes are escaped, which covers the names and paths these tests write.
  for (const char unit : toUtf8(text)) {
    if (unit == '"' || unit == '\\') json += '\\';
    json += unit;
  }
  return json + "\"";
}

// A name no other test program running beside this one picks.
std::u16string uniqueName(std::u16string_view purpose) {
  // Seeded once from the system's random source, so each call in a run draws a new 64-bit number.
  static std::mt19937_64 generator{std::random_device()()};
  return formatText(u"orx-apply-{}-{}", purpose, generator());
}

}  // namespace

ApplyFolder::ApplyFolder() {
  // The apply code works on the global ModuleDirectory and UpdatePlan, so each folder points them
  // at its own temporary directory with an empty plan.
  ModuleDirectory = folder_.path().u16string();
  UpdatePlan.clear();
  ExtraArgument.clear();
}

ApplyFolder::~ApplyFolder() {
  // Clearing them again keeps one test's plan and folder from reaching the next.
  UpdatePlan.clear();
  ExtraArgument.clear();
  ModuleDirectory.clear();
}

std::u16string ApplyFolder::file(std::u16string_view relative) const {
  // make_preferred turns the '/' in test paths into the platform separator, so expected log lines
  // match the paths the apply phase prints.
  return (path() / fs::path(std::u16string(relative)).make_preferred()).u16string();
}

fs::path ApplyFolder::write(std::u16string_view relative, std::string_view bytes) const {
  return folder_.write(fs::path(std::u16string(relative)).make_preferred().u16string(), bytes);
}

// Where plan stages a file: "_update" plus the uppercase hex SHA-1 of its content, so equal
// contents share one staged file.
fs::path ApplyFolder::staged(std::string_view bytes) const { return path() / "_update" / toHex(digestOf(bytes)); }

void ApplyFolder::plan(std::u16string_view relative, std::string_view bytes) {
  const std::vector<uint8_t> digest = digestOf(bytes);
  folder_.write(u"_update/" + toHex(digest), bytes);
  // Each entry holds the digest, the relative path in platform form and the size.
  UpdatePlan.push_back({digest, fs::path(std::u16string(relative)).make_preferred().u16string(), bytes.size()});
}

std::vector<std::string> ApplyFolder::apply(std::string_view manifest) {
  const auto parsed = parseObject(fromUtf8(manifest));
  // A manifest that does not parse fails the test and returns an empty log without running the
  // apply.
  EXPECT_TRUE(parsed) << manifest;
  if (!parsed) return {};
  // The logger runs only around applyUpdate and is stopped before the log is read back from the
  // folder.
  startLogger(u"OrxUpdater");
  applyUpdate(*parsed);
  stopLogger();
  return logMessages(path());
}

std::vector<std::string> renamedAsideLog(const std::string& target) {
  const std::string deleteFailed = "Failed to delete. " + target + " (0x00000005)";
  const std::string replaceFailed = "Failed to replace. " + target + " (0x00000005)";
  // The log of a target whose delete and replace both fail twice and which is replaced on the
  // third try.
  return {deleteFailed, replaceFailed, deleteFailed, replaceFailed, "Replaced. " + target};
}

std::string ownBytes() { return readFile(fs::path(executablePath())); }

Children::~Children() {
  // Every child started here is ended, so a failing test leaves no process running.
  for (wProcessInformation& child : started_) endChild(child);
}

uint32_t Children::start(const fs::path& program, const std::string& mode) {
  std::error_code ignored;
  fs::create_directories(program.parent_path(), ignored);
  // The test program is copied to the path only once, so later starts reuse the copy and two
  // children can share one image.
  if (!fs::exists(program)) fs::copy_file(fs::path(executablePath()), program);
  // The child mode is set only around the launch, so that child gets it and later ones do not.
  setChildMode(mode);
  const uint32_t processId = run(program, u"");
  setChildMode("");
  return processId;
}

uint32_t Children::run(const fs::path& program, std::u16string_view arguments) {
  wProcessInformation child;
  // A nonzero result fails the expectation, but the entry is still recorded and its processId
  // returned.
  EXPECT_EQ(createProcess(program.u16string(), arguments, kCreateNoWindow, u"", {kStartfUseShowWindow, kShowHide},
                          child),
            0u);
  started_.push_back(child);
  return child.processId;
}

bool Children::hasEnded(uint32_t processId) const {
  for (const wProcessInformation& child : started_) {
    // An id not started here counts as not ended.
    if (child.processId == processId) return childHasEnded(child);
  }
  return false;
}

uint32_t firstInSnapshot(const std::vector<uint32_t>& processIds) {
  const std::vector<uint32_t> ordered = inSnapshotOrder(processIds);
  // Gives 0 when none of the ids is in the process list.
  return ordered.empty() ? 0 : ordered.front();
}

std::vector<uint32_t> inSnapshotOrder(const std::vector<uint32_t>& processIds) {
  std::vector<uint32_t> ordered;
  // Keeps the order of listProcesses, so expected log lines can follow the listing's order.
  for (const ProcessEntry& entry : listProcesses()) {
    if (std::find(processIds.begin(), processIds.end(), entry.processId) != processIds.end()) {
      ordered.push_back(entry.processId);
    }
  }
  return ordered;
}

std::string foundLine(const std::u16string& image, uint32_t processId) {
  // The line carries both the image name and the full path the process runs from.
  return fmt::format("Found a process. {}({}) {}", toUtf8(image), processId, toUtf8(processImagePath(processId)));
}

namespace {

TEST(ApplyUpdate, PutsThePlannedFilesInPlaceAndRemovesTheStagingFolder) {
  ApplyFolder folder;
  folder.write(u"old.txt", "old");
  folder.write(u"dir/inner.txt", "a folder where a file goes");
  folder.plan(u"old.txt", "new");
  folder.plan(u"sub/deeper/new.txt", "fresh");
  folder.plan(u"a.txt", "twin");
  folder.plan(u"b.txt", "twin");
  folder.plan(u"dir", "file now");
  // Files are placed in plan order. The folder "dir" is deleted before the file takes its place,
  // and both twins come from one staged copy.
  const std::vector<std::string> expected = {
      "Replaced. " + utf8(folder.file(u"old.txt")),
      "Replaced. " + utf8(folder.file(u"sub/deeper/new.txt")),
      "Replaced. " + utf8(folder.file(u"a.txt")),   "Replaced. " + utf8(folder.file(u"b.txt")),
      "Deleted. " + utf8(folder.file(u"dir")),      "Replaced. " + utf8(folder.file(u"dir")),
  };
  EXPECT_EQ(folder.apply("{}"), expected);
  EXPECT_EQ(readFile(folder.path() / "old.txt"), "new");
  EXPECT_EQ(readFile(folder.path() / "sub" / "deeper" / "new.txt"), "fresh");
  EXPECT_EQ(readFile(folder.path() / "a.txt"), "twin");
  EXPECT_EQ(readFile(folder.path() / "b.txt"), "twin");
  EXPECT_EQ(readFile(folder.path() / "dir"), "file now");
  // After success the whole staging folder is gone.
  EXPECT_FALSE(fs::exists(folder.path() / "_update"));
}

// A file that cannot be put in place (its folder is a file) is given up after kReplaceAttempts; its
// staged copy stays for the next run, and the other files and the later phases still come.
TEST(ApplyUpdate, GivesUpOnAFileThatCannotBePutInPlaceAndGoesOn) {
  ApplyFolder folder;
  folder.write(u"blocker", "a file where a folder goes");
  folder.plan(u"blocker/file.txt", "kept");
  folder.plan(u"later.txt", "later");
  folder.plan(u"same.txt", "kept");
  const std::string blocked = utf8(folder.file(u"blocker/file.txt"));
  // Each attempt fails the same way before the file is given up. same.txt shares the staged
  // content "kept", and it is still installed while the staged copy stays.
  std::vector<std::string> expected(kReplaceAttempts, "Failed to replace. " + blocked + " (0x00000003)");
  expected.push_back("Gave up replacing. " + blocked);
  expected.push_back("Replaced. " + utf8(folder.file(u"later.txt")));
  expected.push_back("Replaced. " + utf8(folder.file(u"same.txt")));
  // The service error comes after all the files, so the later phases still ran.
  expected.push_back("Failed to start service. OrxNoSuchService (0x00000424)");
  EXPECT_EQ(folder.apply(R"({"start":["OrxNoSuchService"]})"), expected);
  EXPECT_EQ(readFile(folder.staged("kept")), "kept");
  EXPECT_FALSE(fs::exists(folder.staged("later")));
  EXPECT_EQ(readFile(folder.path() / "same.txt"), "kept");
  EXPECT_EQ(readFile(folder.path() / "later.txt"), "later");
}

TEST(ApplyUpdate, DeletesOnlyInsideTheProgramFolder) {
  ApplyFolder folder;
  folder.write(u"logs/old/a.txt", "a");
  folder.write(u"logs/old/deeper/b.txt", "b");
  folder.write(u"stale.txt", "stale");
  folder.write(u"keep.txt", "keep");
  const TempDir outside;
  const fs::path outsideFile = outside.write(u"outside.txt", "not ours");
  // These cover absolute, rooted, UNC and drive paths, paths that climb out with "..", the folder
  // itself, and the reserved "_update", "_logs" and "_state" entries, even when reached through
  // "a/..".
  const std::u16string refused[] = {outsideFile.u16string(), u"../x", u"a/../../x", u"/rooted",
                                    u"\\\\server\\share\\x", u"C:/x", u".", u"_update", u"./_logs/x",
                                    u"_state/lock", u"a/../_update/journal"};
  // The missing file, the empty string and the number 5 add no log line. Each refused entry is
  // logged as written in the manifest.
  std::string manifest = R"({"delete":["logs/old","stale.txt","missing.txt","",5)";
  for (const auto& path : refused) manifest.append(",").append(jsonString(path));
  std::vector<std::string> expected = {"Deleted. " + utf8(folder.file(u"logs/old")),
                                       "Deleted. " + utf8(folder.file(u"stale.txt"))};
  for (const auto& path : refused) expected.push_back("Refused to delete a path outside the program folder. " + utf8(path));
  EXPECT_EQ(folder.apply(manifest + "]}"), expected);
  EXPECT_FALSE(fs::exists(folder.path() / "logs" / "old"));
  // Deleting "logs/old" removes the folder with everything in it but leaves its parent.
  EXPECT_TRUE(fs::exists(folder.path() / "logs"));
  EXPECT_FALSE(fs::exists(folder.path() / "stale.txt"));
  EXPECT_EQ(readFile(folder.path() / "keep.txt"), "keep");
  EXPECT_EQ(readFile(outsideFile), "not ours");
}

// Names compare ignoring case, and every matching process is terminated, each one logged with the
// path it runs from.
TEST(ApplyUpdate, TerminatesEveryNamedProcess) {
  ApplyFolder folder;
  Children children;
  const std::u16string image = uniqueName(u"victim") + kProgramSuffix;
  const fs::path program = folder.path() / "programs" / image;
  // Two children run from one copied image whose name is unique, so no unrelated process matches.
  const uint32_t one = children.start(program, "wait");
  const uint32_t two = children.start(program, "wait");
  ASSERT_NE(one, 0u);
  ASSERT_NE(two, 0u);
  const std::vector<uint32_t> ordered = inSnapshotOrder({one, two});
  ASSERT_EQ(ordered.size(), 2u);
  for (const uint32_t processId : ordered) {
    EXPECT_TRUE(processImagePath(processId).ends_with(image)) << toUtf8(processImagePath(processId));
  }
  // All the found lines come before any terminated line, each group in process-list order.
  const std::vector<std::string> expected = {foundLine(image, ordered[0]), foundLine(image, ordered[1]),
                                             fmt::format("Terminated. {}({})", utf8(image), ordered[0]),
                                             fmt::format("Terminated. {}({})", utf8(image), ordered[1])};
  std::u16string upper = image;
  // Upper-casing the ASCII letters tests that names are compared ignoring case.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char16_t unit) { return unit >= u'a' && unit <= u'z' ? unit - u'a' + u'A' : unit; });
  // A name that matches no process adds nothing to the log.
  EXPECT_EQ(folder.apply(R"({"kill":["orx-no-such-program", )" + jsonString(upper) + "]}"), expected);
  EXPECT_TRUE(children.hasEnded(one));
  EXPECT_TRUE(children.hasEnded(two));
}

TEST(ApplyUpdate, TouchesTheServedPipesOnly) {
  ApplyFolder folder;
  const std::u16string served = uniqueName(u"served");
  PipeServer server(served);
  ASSERT_TRUE(server.listening());
  // Only the pipe that has a server produces a line; the unserved one is silent.
  const std::string manifest = R"({"pipe":[)" + jsonString(uniqueName(u"nobody")) + "," + jsonString(served) + "]}";
  EXPECT_EQ(folder.apply(manifest), std::vector<std::string>{"Pipe connected. " + utf8(served)});
  EXPECT_TRUE(server.sawClient());
}

TEST(ApplyUpdate, ReportsEachServiceThatDoesNotExistAndGoesOn) {
  ApplyFolder folder;
  // A service named in both lists fails in each, with the stops before the starts.
  EXPECT_EQ(folder.apply(R"({"stop":["OrxNoSuchA","OrxNoSuchB"],"start":["OrxNoSuchB"]})"),
            (std::vector<std::string>{"Failed to stop service. OrxNoSuchA (0x00000424)",
                                      "Failed to stop service. OrxNoSuchB (0x00000424)",
                                      "Failed to start service. OrxNoSuchB (0x00000424)"}));
}

TEST(ApplyUpdate, ReportsAProgramThatCannotBeLaunched) {
  ApplyFolder folder;
  const std::u16string missing = u"missing" + kProgramSuffix;
  // The program name resolves inside the program folder, and the log line shows the argument after
  // a space.
  EXPECT_EQ(folder.apply(R"({"exe":)" + jsonString(missing) + R"(,"arg":"-x"})"),
            std::vector<std::string>{"Failed to create a process. " + utf8(folder.file(missing)) + " -x (0x00000002)"});
}

// Writes the journal an apply of UpdatePlan with the actions would write, at a step.
void writeJournalAt(wApplyStep step, std::string_view actions) {
  // Records each planned file with its staged source and the identity that staged file has now, so
  // a later check can tell whether it was swapped.
  wJournal journal{parseObject(fromUtf8(actions)), u"", {}, step};
  for (const wHttpShare::FileInfo& entry : UpdatePlan) {
    const std::u16string source = joinPath(u"_update", toHex(entry.hash));
    // A staged file whose identity cannot be read gets a default identity.
    journal.files.push_back({entry, source, fileIdentity(source).value_or(wFileIdentity{})});
  }
  ASSERT_EQ(writeJournal(journal), 0u);
}

std::vector<std::string> finishInterrupted(const ApplyFolder& folder) {
  startLogger(u"OrxUpdater");
  finishInterruptedUpdate();
  stopLogger();
  return logMessages(folder.path());
}

// A run killed or cut off after any step of its apply leaves a journal that the next run finishes from
// that step: what was done is not done again, what remains is, and then the journal and "_update" go.
TEST(ApplyUpdate, AJournalLeftByAnInterruptedRunIsFinishedFromItsStep) {
  const std::string actions = R"({"delete":["gone.txt"],"start":["OrxNoSuchService"],"exe":"missing","arg":"-x"})";
  const struct {
    wApplyStep step;
    int placedBefore;  // files the interrupted run had put in place
    std::vector<std::pair<std::string, std::u16string>> log;  // after "Finishing an interrupted update."
  } cases[] = {
      {wApplyStep::Begun, 0, {{"Deleted. ", u"gone.txt"}, {"Replaced. ", u"one.txt"}, {"Replaced. ", u"two.txt"}}},
      {wApplyStep::Deleted, 1, {{"Replaced. ", u"two.txt"}}},
      {wApplyStep::Replaced, 2, {}},
      {wApplyStep::Started, 2, {}},
  };
  // Each case builds a fresh folder and stages both files. It writes a journal at the step, then
  // does by hand what the interrupted run had done. gone.txt exists only for Begun, and the first
  // placedBefore files are already moved into place.
  for (const auto& test : cases) {
    ApplyFolder folder;
    folder.write(u"one.txt", "old one");
    folder.write(u"two.txt", "old two");
    if (test.step == wApplyStep::Begun) folder.write(u"gone.txt", "to delete");
    folder.plan(u"one.txt", "new one");
    folder.plan(u"two.txt", "new two");
    writeJournalAt(test.step, actions);
    if (test.placedBefore >= 1) fs::rename(folder.staged("new one"), folder.path() / "one.txt");
    if (test.placedBefore >= 2) fs::rename(folder.staged("new two"), folder.path() / "two.txt");
    // Clearing the plan leaves the journal as the only record the finishing run has.
    UpdatePlan.clear();

    std::vector<std::string> expected = {"Finishing an interrupted update."};
    for (const auto& [verb, name] : test.log) expected.push_back(verb + utf8(folder.file(name)));
    // The service start is repeated only if the interrupted run had not reached Started. The
    // program is launched in every case.
    if (test.step < wApplyStep::Started) expected.push_back("Failed to start service. OrxNoSuchService (0x00000424)");
    expected.push_back("Failed to create a process. " + utf8(folder.file(u"missing")) + " -x (0x00000002)");
    const std::vector<std::string> log = finishInterrupted(folder);
    EXPECT_EQ(log, expected) << static_cast<int>(test.step);
    EXPECT_EQ(readFile(folder.path() / "one.txt"), "new one");
    EXPECT_EQ(readFile(folder.path() / "two.txt"), "new two");
    EXPECT_FALSE(fs::exists(folder.path() / "gone.txt"));
    EXPECT_FALSE(fs::exists(folder.path() / "_update"));
    // A second finish adds no lines, so the log read back is unchanged.
    EXPECT_EQ(finishInterrupted(folder), log) << "a finished apply is not finished again";
  }
}

// A staged file is checked again just before it is put in place: one that is no longer the file the
// journal recorded (another writer, a restored backup) is not installed.
TEST(ApplyUpdate, AStagedFileReplacedAfterItWasVerifiedIsNotInstalled) {
  ApplyFolder folder;
  folder.write(u"app.bin", "old");
  folder.plan(u"app.bin", "verified");
  writeJournalAt(wApplyStep::Begun, "{}");
  const fs::path other = folder.write(u"other", "verified");
  // The replacement has the same bytes, so only the identity recorded in the journal tells it
  // apart.
  fs::rename(other, folder.staged("verified"));
  UpdatePlan.clear();
  EXPECT_EQ(finishInterrupted(folder),
            (std::vector<std::string>{"Finishing an interrupted update.",
                                      "Refused a staged file that changed after it was verified. " +
                                          utf8(folder.staged("verified").u16string()),
                                      "Gave up replacing. " + utf8(folder.file(u"app.bin"))}));
  // The installed file keeps its old content.
  EXPECT_EQ(readFile(folder.path() / "app.bin"), "old");
}

// Nothing the apply phase writes, renames or removes leads out of the program folder through a link: a
// folder of the installation that is a link is refused for files and deletions, a link the manifest
// deletes goes as a link, and removing "_update" removes a link inside it without entering it. On
// Windows the links are folder symbolic links, reparse points as junctions are.
TEST(ApplyUpdate, LinksInTheInstallationLeadNowhereOutside) {
  const TempDir outside;
  outside.write(u"kept.txt", "outside");
  {
    ApplyFolder folder;
    if (const std::string error = makeFolderLink(outside.path(), folder.path() / "linked"); !error.empty()) {
      // Where folder links cannot be made, the test is skipped rather than failed.
      GTEST_SKIP() << "cannot make a folder link here: " << error;
    }
    ASSERT_EQ(makeFolderLink(outside.path(), folder.path() / "doomed"), "");
    folder.plan(u"linked/kept.txt", "through a link");
    folder.plan(u"linked/new.txt", "through a link");
    folder.plan(u"real/file.txt", "new");
    // The deletion through "linked" is refused, but the link "doomed" is deleted. Both files
    // planned under the link fail each attempt and are given up, while the file in a real folder
    // is installed.
    EXPECT_EQ(folder.apply(R"({"delete":["linked/kept.txt","doomed"]})"),
              (std::vector<std::string>{
                  "Refused to delete a path outside the program folder. linked/kept.txt",
                  "Deleted. " + utf8(folder.file(u"doomed")),
                  "Failed to replace. " + utf8(folder.file(u"linked/kept.txt")) + " (0x00000781)",
                  "Gave up replacing. " + utf8(folder.file(u"linked/kept.txt")),
                  "Failed to replace. " + utf8(folder.file(u"linked/new.txt")) + " (0x00000781)",
                  "Gave up replacing. " + utf8(folder.file(u"linked/new.txt")),
                  "Replaced. " + utf8(folder.file(u"real/file.txt")),
              }));
    // symlink_status looks at the link itself, not at its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.path() / "doomed")));
    EXPECT_EQ(readFile(folder.path() / "real" / "file.txt"), "new");
  }
  {
    ApplyFolder folder;
    folder.plan(u"file.txt", "new");
    // A link inside the staging folder must go with the folder, without being followed.
    ASSERT_EQ(makeFolderLink(outside.path(), folder.path() / "_update" / "escape"), "");
    EXPECT_EQ(folder.apply("{}"), std::vector<std::string>{"Replaced. " + utf8(folder.file(u"file.txt"))});
    EXPECT_FALSE(fs::exists(folder.path() / "_update"));
  }
  std::vector<std::string> left;
  // Afterwards the outside folder holds only its own file, unchanged.
  for (const auto& entry : fs::directory_iterator(outside.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(readFile(outside.path() / "kept.txt"), "outside");
}

}  // namespace
