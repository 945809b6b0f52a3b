/*
 * Turns the apply journal, a JSON file at "_update/journal", to text and back: the apply step, the
 * manifest's action fields, an extra argument and, for each placed file, its entry, the staged
 * file it came from and that file's volume and index. journalText and parseJournal convert in each
 * direction, writeJournal stores the text through writeFileDurably, and readJournal reads it back
 * and removes a journal that does not parse. Sizes, volumes and indexes are kept as decimal
 * strings and read back strictly. One malformed file entry rejects the whole journal.
 */
#include "app/journal.h"

#include <string>

#include "app/update_plan.h"
#include "json/json.h"
#include "support/files.h"
#include "support/format.h"
#include "support/logger.h"
#include "support/text.h"

namespace {

// parseJournal accepts only this exact version.
constexpr double kJournalVersion = 1;
// The manifest fields actionsOf copies into the journal, each under its own key.
constexpr std::u16string_view kActionKeys[] = {u"stop",   u"close", u"pipe", u"kill",    u"delete",
                                                u"start", u"exe",   u"arg",  u"noWindow"};

// 64-bit numbers as decimal text: a JSON number holds only 53 bits exactly.
std::shared_ptr<wJsonString> numberText(uint64_t value) {
  return std::make_shared<wJsonString>(formatText(u"{}", value));
}

// Accepts only 1 to 20 ASCII digits: "42" gives 42, while "", "-1" and "4.2" give nullopt.
std::optional<uint64_t> numberOf(const wJsonObject& object, std::u16string_view name) {
  const std::u16string text = object.getString(name);
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (const char16_t unit : text) {
    if (unit < u'0' || unit > u'9') return std::nullopt;
    value = value * 10 + (unit - u'0');
  }
  return value;
}

std::shared_ptr<wJsonObject> fileObject(const wJournalFile& file) {
  auto object = std::make_shared<wJsonObject>();
  object->set(u"n", std::make_shared<wJsonString>(file.entry.path));
  object->set(u"h", std::make_shared<wJsonString>(toHex(file.entry.hash)));
  object->set(u"s", numberText(file.entry.size));
  object->set(u"source", std::make_shared<wJsonString>(file.source));
  object->set(u"volume", numberText(file.identity.volume));
  object->set(u"index", numberText(file.identity.index));
  return object;
}

// A staged file's name as the journal may hold it: a digest, perhaps with a copy's number, in "_update".
bool isStagedName(const std::u16string& name) {
  // joinPath with an empty name gives "_update" followed by the separator.
  const std::u16string prefix = joinPath(u"_update", u"");
  // Rejects the bare folder and a name starting with '.'; the rest must be uppercase hex digits or
  // dots, so "_update\0A1B.2" passes and "_update\journal" fails.
  if (!name.starts_with(prefix) || name.size() == prefix.size() || name[prefix.size()] == u'.') return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    const char16_t unit = name[i];
    if (!((unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F') || unit == u'.')) return false;
  }
  return true;
}

std::optional<wJournalFile> fileFrom(const wJsonObject& object) {
  const std::optional<std::u16string> path = relativePathInside(object.getString(u"n"));
  const std::optional<uint64_t> size = numberOf(object, u"s"), volume = numberOf(object, u"volume"),
                                index = numberOf(object, u"index");
  const std::u16string source = object.getString(u"source");
  if (!path || !size || !volume || !index || !isStagedName(source)) return std::nullopt;
  // The recorded size serves as both the entry's size and the identity's size.
  return wJournalFile{{fromHex(object.getString(u"h")), *path, *size}, source, {*volume, *index, *size}};
}

}  // namespace

std::u16string journalName() { return joinPath(u"_update", u"journal"); }

std::shared_ptr<wJsonObject> actionsOf(const wJsonObject& manifest) {
  auto actions = std::make_shared<wJsonObject>();
  for (const std::u16string_view key : kActionKeys) actions->set(std::u16string(key), manifest.find(key));
  return actions;
}

std::u16string journalText(const wJournal& journal) {
  wJsonObject document;
  document.set(u"version", std::make_shared<wJsonNumber>(kJournalVersion));
  document.set(u"step", std::make_shared<wJsonNumber>(static_cast<int>(journal.step)));
  document.set(u"extraArgument", std::make_shared<wJsonString>(journal.extraArgument));
  document.set(u"actions", journal.actions);
  auto files = std::make_shared<wJsonArray>();
  for (const wJournalFile& file : journal.files) files->append(fileObject(file));
  document.set(u"files", files);
  return document.toString(0, u"\n");
}

std::optional<wJournal> parseJournal(const std::u16string& text) {
  const auto document = parseObject(text);
  if (!document) return std::nullopt;
  const auto version = document->getNumber(u"version");
  const auto step = document->getNumber(u"step");
  const auto actions = document->getObject(u"actions");
  const auto files = document->getArray(u"files");
  // A missing or mistyped field, another version, or a step outside 0 to 3 makes the whole journal
  // unreadable.
  if (!version || version->value != kJournalVersion || !step || !(step->value >= 0 && step->value <= 3) ||
      !actions || !files) {
    return std::nullopt;
  }
  wJournal journal{actions, document->getString(u"extraArgument"), {}, static_cast<wApplyStep>(step->value)};
  for (size_t i = 0; i < files->elements.size(); ++i) {
    // A non-object element or a file that fails fileFrom rejects the whole journal, so no journal
    // is returned with only part of its files.
    const auto object = std::static_pointer_cast<wJsonObject>(files->elementOfType(i, wJsonType::Object));
    const std::optional<wJournalFile> file = object ? fileFrom(*object) : std::nullopt;
    if (!file) return std::nullopt;
    journal.files.push_back(*file);
  }
  return journal;
}

uint32_t writeJournal(const wJournal& journal) { return writeFileDurably(journalName(), toUtf8(journalText(journal))); }

std::optional<wJournal> readJournal() {
  const std::optional<std::string> text = readSmallFile(journalName());
  if (!text) return std::nullopt;
  std::optional<wJournal> journal = parseJournal(fromUtf8(*text));
  // Only text that was read but does not parse is removed; a missing or unreadable file returns
  // nullopt and is left in place.
  if (!journal) {
    logFormat(u"Removed a journal that cannot be read. {}", joinPath(ModuleDirectory, journalName()));
    removeJournal();
  }
  return journal;
}

void removeJournal() {
  // The "_update" folder is flushed after the removal so the deletion reaches the disk.
  removeTree(journalName());
  flushFolder(u"_update");
}
