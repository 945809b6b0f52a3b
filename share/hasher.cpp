#include "share/hasher.h"

#include <mutex>

#include "support/clock.h"
#include "support/text.h"

namespace {

// A folder watch can miss what happens on a network file system: look anyway now and then.
constexpr int64_t kFullScanSeconds = 60;

bool startsWithFolder(std::u16string_view path, std::u16string_view folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == u'/');
}

}  // namespace

bool wHasher::isLeftOut(std::u16string_view relativePath) const {
  if (startsWithFolder(relativePath, u"_update") || startsWithFolder(relativePath, u"_logs") ||
      startsWithFolder(relativePath, u"_state")) {
    return true;
  }
  for (const std::u16string& path : excluded) {
    if (startsWithFolder(relativePath, path)) return true;
  }
  return false;
}

bool wHasher::scan() {
  std::vector<std::u16string> folders;
  const std::vector<wTreeFile> files =
      listFiles(directory, [this](std::u16string_view relative) { return isLeftOut(relative); }, &folders);
  if (watch_) watch_->watchFolders(folders);
  lastScan_ = queryCounter();
  std::map<std::u16string, Seen> current;
  std::vector<const wTreeFile*> changed;
  std::vector<std::u16string> fullPaths;
  for (const wTreeFile& file : files) {
    const auto known = seen_.find(file.relativePath);
    if (known != seen_.end() && known->second.size == file.size && known->second.lastWriteTime == file.lastWriteTime) {
      current.insert(*known);
    } else {
      changed.push_back(&file);
      fullPaths.push_back(joinPath(directory, nativePath(file.relativePath)));
    }
  }
  const std::vector<wHttpShare::FileInfo> hashed = wHttpShare::fileInfosOf(fullPaths);
  for (size_t i = 0; i < changed.size(); ++i) {
    // A file that could not be read is tried again by the next scan.
    if (hashed[i].hash.empty()) continue;
    wSharedFile file;
    file.hash = hashed[i].hash;
    file.path = changed[i]->relativePath;
    file.size = hashed[i].size;
    file.lastWriteTime = changed[i]->lastWriteTime;
    auto record = std::make_shared<const wSharedFile>(std::move(file));
    current[changed[i]->relativePath] = {changed[i]->size, changed[i]->lastWriteTime, std::move(record)};
  }
  const bool same = current.size() == seen_.size() && changed.empty();
  seen_ = std::move(current);
  if (same) return false;
  std::vector<Record> records;
  records.reserve(seen_.size());
  for (const auto& [path, entry] : seen_) records.push_back(entry.record);
  publish(records);
  return true;
}

bool wHasher::loop() {
  if (!watch_) watch_ = std::make_unique<wFolderWatch>(directory);
  const bool due = queryCounter() - lastScan_ >= kFullScanSeconds * CounterFrequency;
  if (watch_->changed() || due || lastScan_ == 0) scan();
  stopEvent.waitFor(interval);
  return true;
}

void wHasher::publish(const std::vector<wHttpShare::FileInfo>& records) {
  std::vector<Record> shared;
  for (const wHttpShare::FileInfo& info : records) {
    wSharedFile file;
    static_cast<wHttpShare::FileInfo&>(file) = info;
    shared.push_back(std::make_shared<const wSharedFile>(std::move(file)));
  }
  publish(shared);
}

void wHasher::publish(const std::vector<Record>& records) {
  auto digests = std::make_shared<DigestTable>();
  auto paths = std::make_shared<PathTable>();
  for (const Record& record : records) {
    (*digests)[record->hash].push_back(record);
    (*paths)[record->path] = record;
  }
  std::unique_lock lock(snapshotLock);
  byDigest = std::move(digests);
  byPath = std::move(paths);
}

std::shared_ptr<const wHasher::DigestTable> wHasher::digestSnapshot() const {
  std::shared_lock lock(snapshotLock);
  return byDigest;
}

std::shared_ptr<const wHasher::PathTable> wHasher::pathSnapshot() const {
  std::shared_lock lock(snapshotLock);
  return byPath;
}
