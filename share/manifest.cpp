/*
 * Builds the JSON manifest from a hasher's settings and its current path table. Text and list
 * settings appear only when they are not empty. Each shared file becomes an object of path, hex
 * digest and size. The document closes with the "files" array and two flags.
 */
#include "share/manifest.h"

#include <mutex>

#include "json/json.h"
#include "share/hasher.h"
#include "support/text.h"

namespace {

void setWhenNotEmpty(wJsonObject& document, std::u16string name, const std::u16string& text) {
  if (!text.empty()) document.set(std::move(name), std::make_shared<wJsonString>(text));
}

void setWhenNotEmpty(wJsonObject& document, std::u16string name, const std::vector<std::u16string>& list) {
  if (!list.empty()) document.set(std::move(name), makeStringArray(list));
}

std::shared_ptr<wJsonObject> fileEntry(const wHttpShare::FileInfo& record) {
  auto entry = std::make_shared<wJsonObject>();
  entry->set(u"n", std::make_shared<wJsonString>(record.path));
  entry->set(u"h", std::make_shared<wJsonString>(toHex(record.hash)));
  // The size goes into JSON as a double, which holds byte counts exactly only up to 2^53.
  entry->set(u"s", std::make_shared<wJsonNumber>(static_cast<double>(record.size)));
  return entry;
}

}  // namespace

std::u16string buildManifest(const wHasher& hasher, bool fromHttpShare) {
  wJsonObject document;
  setWhenNotEmpty(document, u"urlPrefix", hasher.urlPrefix);
  setWhenNotEmpty(document, u"stop", hasher.actions.stop);
  setWhenNotEmpty(document, u"close", hasher.actions.close);
  setWhenNotEmpty(document, u"pipe", hasher.actions.pipe);
  setWhenNotEmpty(document, u"kill", hasher.actions.kill);
  setWhenNotEmpty(document, u"delete", hasher.actions.remove);
  setWhenNotEmpty(document, u"start", hasher.actions.start);
  setWhenNotEmpty(document, u"exe", hasher.exe);
  setWhenNotEmpty(document, u"arg", hasher.arg);
  auto files = std::make_shared<wJsonArray>();
  {
    // The shared lock is held for the whole walk over byPath, so a publish cannot swap the table
    // while it is being read. Records are filtered through isLeftOut here as well, not only when
    // the hasher lists the folder.
    std::shared_lock lock(hasher.snapshotLock);
    files->elements.reserve(hasher.byPath->size());
    for (const auto& [path, record] : *hasher.byPath) {
      if (!hasher.isLeftOut(path)) files->append(fileEntry(*record));
    }
  }
  document.set(u"files", files);
  document.set(u"isFromHttpShare", std::make_shared<wJsonBoolean>(fromHttpShare));
  document.set(u"noWindow", std::make_shared<wJsonBoolean>(hasher.noWindow));
  return document.toString(0, u"\r\n");
}
