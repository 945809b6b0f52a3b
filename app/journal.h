#pragma once
// The journal of an apply in progress: written durably into "_update" before the apply phase changes
// anything, advanced as its steps end and removed once it is over, so that a run killed or cut off
// part of the way is finished by the next run, whatever that run's manifest says.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/apply_native.h"
#include "share/share.h"

class wJsonObject;

// What of an apply is done, in the order it happens. The stopping of services and programs is not
// recorded: an unfinished apply does it again, as the files must not be replaced under running software.
enum class wApplyStep : int {
  Begun = 0,     // nothing is known to be done
  Deleted = 1,   // the manifest's "delete" paths are removed
  Replaced = 2,  // every file that could be put in place is, and the folders are flushed
  Started = 3,   // the services are started; the launch is what remains
};

// One file to put in place: the plan entry, the staged file it takes ("_update" relative name) and that
// staged file's identity when the journal was written.
struct wJournalFile {
  wHttpShare::FileInfo entry;
  std::u16string source;
  wFileIdentity identity;
};

struct wJournal {
  // The manifest's keys that say what to do around the files: "stop", "close", "pipe", "kill",
  // "delete", "start", "exe", "arg", "noWindow".
  std::shared_ptr<wJsonObject> actions;
  std::u16string extraArgument;
  std::vector<wJournalFile> files;
  wApplyStep step = wApplyStep::Begun;
};

// The journal's name, relative to the program folder.
std::u16string journalName();
std::shared_ptr<wJsonObject> actionsOf(const wJsonObject& manifest);

std::u16string journalText(const wJournal& journal);
// Nothing when the text is not a journal, or names a path outside the program folder.
std::optional<wJournal> parseJournal(const std::u16string& text);

// Writes the journal durably; 0 or the error code.
uint32_t writeJournal(const wJournal& journal);
// The journal an earlier run left; nothing when there is none. An unreadable one is removed.
std::optional<wJournal> readJournal();
// Removes the journal durably: once this returns, no later run finishes this apply again.
void removeJournal();
