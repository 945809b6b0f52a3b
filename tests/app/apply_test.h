#pragma once
// Applying an update in process: a program folder with files staged as the download phase stages
// them, children of this test program to act on, and what each platform adds.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "control/control.h"
#include "tests/common/temp_dir.h"

// The program folder of one update: ModuleDirectory names it while it lives.
class ApplyFolder {
public:
  ApplyFolder();
  ~ApplyFolder();
  ApplyFolder(const ApplyFolder&) = delete;
  ApplyFolder& operator=(const ApplyFolder&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }
  // The full path of a manifest path ("/" separated) inside the folder, as the log writes it.
  std::u16string file(std::u16string_view relative) const;
  std::filesystem::path write(std::u16string_view relative, std::string_view bytes) const;
  // Plans relative to get bytes and stages them in "_update" under their digest.
  void plan(std::u16string_view relative, std::string_view bytes);
  std::filesystem::path staged(std::string_view bytes) const;
  // Applies the update with the manifest (JSON text) and returns what it logged.
  std::vector<std::string> apply(std::string_view manifest);

private:
  TempDir folder_;
};

// The log of a target that two attempts could neither delete nor replace (code 5) and the third put in
// place, once the second had renamed it aside.
std::vector<std::string> renamedAsideLog(const std::string& target);

// Makes link a symbolic link to the folder target (on Windows a folder symbolic link, a reparse point as
// a junction is); an empty text when it was made, else why not.
std::string makeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link);

// This test program's own bytes, to stage as a program.
std::string ownBytes();

// Child processes, most of them copies of this test program under other names; each is ended when the
// set goes away.
class Children {
public:
  Children() = default;
  ~Children();
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  // Starts the copy at program (made when missing) in a child mode: "wait" runs until it is ended.
  uint32_t start(const std::filesystem::path& program, const std::string& mode);
  // Starts any program; its process id, 0 when it could not be started.
  uint32_t run(const std::filesystem::path& program, std::u16string_view arguments);
  // Whether the child has ended (once it has, its id is not reused while the set holds it).
  bool hasEnded(uint32_t processId) const;

private:
  std::vector<wProcessInformation> started_;
};

// The file name suffix of a program: ".exe" on Windows.
extern const std::u16string kProgramSuffix;
// The first of the processes, in the snapshot's order.
uint32_t firstInSnapshot(const std::vector<uint32_t>& processIds);
// The processes in the snapshot's order (those still running).
std::vector<uint32_t> inSnapshotOrder(const std::vector<uint32_t>& processIds);
// The line the update logs for a named process it found.
std::string foundLine(const std::u16string& image, uint32_t processId);

// What each platform provides. The child modes: "wait", and "record:FILE", which writes startRecord()
// into FILE and exits.
constexpr char kApplyChildVariable[] = "ORX_APPLY_CHILD";
void setChildMode(const std::string& mode);  // empty: none
// How this program was started: one "arg=" line per argument on Linux, the "line=" of the command
// line on Windows; then the "cwd=" line.
std::string startRecord();
bool childHasEnded(const wProcessInformation& child);
// Ends the child if it still runs and releases it.
void endChild(wProcessInformation& child);
