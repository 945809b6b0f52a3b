#include "share/hasher.h"

#include <memory>
#include <mutex>

#include "share/exclusions.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/text.h"

namespace {

// A folder watch can miss what happens on a network file system: look anyway now and then.
constexpr int64_t kFullScanSeconds = 60;
constexpr uint32_t kBlockSize = 65536;
// A first scan publishes what it has read after each batch of about this many bytes or files.
constexpr uint64_t kBatchBytes = uint64_t{256} << 20;
constexpr size_t kBatchFiles = 1024;

size_t endOfBatch(const std::vector<const wTreeFile*>& changed, size_t begin) {
  uint64_t bytes = 0;
  size_t end = begin;
  while (end < changed.size() && end - begin < kBatchFiles && bytes < kBatchBytes) bytes += changed[end++]->size;
  return end;
}

// The record of a listed file, read beneath folder so that what is hashed is what lies there now and
// not what a link swapped in on the way points to; an empty hash when it could not be read whole.
wSharedFile hashBeneath(const std::u16string& folder, const std::u16string& relativePath) {
  wSharedFile record;
  record.path = relativePath;
  wBeneathFile file;
  if (file.openBeneath(folder, relativePath) != 0) return record;
  auto block = std::make_unique<uint8_t[]>(kBlockSize);
  Sha1Context context;
  sha1Init(context);
  uint64_t offset = 0;
  for (;;) {
    const wTransferResult read = file.transfer(kTransferRead, offset, block.get(), kBlockSize);
    if (read.error != 0) return record;
    if (read.transferred == 0) break;
    sha1Update(context, block.get(), read.transferred);
    offset += read.transferred;
  }
  // A file written to while it was read has no one digest.
  if (offset != file.identity().size) return record;
  const Sha1Digest digest = sha1Final(context);
  record.hash.assign(digest.begin(), digest.end());
  record.size = offset;
  record.identity = file.identity();
  return record;
}

}  // namespace

bool wHasher::isLeftOut(std::u16string_view relativePath) const {
  if (isPathOrBelow(relativePath, u"_update") || isPathOrBelow(relativePath, u"_logs") ||
      isPathOrBelow(relativePath, u"_state")) {
    return true;
  }
  for (const std::u16string& path : excluded) {
    if (isPathOrBelow(relativePath, path)) return true;
  }
  return false;
}

std::vector<std::u16string> unmatchedExclusions(const wHasher& hasher) {
  std::vector<std::u16string> unmatched;
  for (const std::u16string& entry : hasher.exclusionEntries) {
    const std::optional<std::u16string> path = normalizedExclusion(entry);
    wBeneathFile probe;
    const uint32_t error = path ? probe.openBeneath(hasher.directory, *path) : kErrorPathNotFound;
    if (error == kErrorFileNotFound || error == kErrorPathNotFound) unmatched.push_back(entry);
  }
  return unmatched;
}

bool wHasher::scan() {
  std::vector<std::u16string> folders;
  const std::vector<wTreeFile> files =
      listFiles(directory, [this](std::u16string_view relative) { return isLeftOut(relative); }, &folders);
  // The folder itself is listed first, so nothing listed means it could not be opened.
  retry_ = folders.empty();
  if (retry_) return false;
  if (watch_) watch_->watchFolders(folders);
  lastScan_ = queryCounter();
  std::map<std::u16string, Seen> current;
  std::vector<const wTreeFile*> changed;
  for (const wTreeFile& file : files) {
    const auto known = seen_.find(file.relativePath);
    if (known != seen_.end() && known->second.size == file.size && known->second.lastWriteTime == file.lastWriteTime) {
      current.insert(*known);
    } else {
      changed.push_back(&file);
    }
  }
  for (size_t begun = 0; begun < changed.size();) {
    const size_t end = endOfBatch(changed, begun);
    hashInto(current, changed, begun, end);
    begun = end;
    // While the first scan reads a large folder, queries are answered for what it has read so far.
    if (!filled && begun < changed.size()) publish(recordsOf(current), false);
  }
  const bool same = current.size() == seen_.size() && changed.empty();
  seen_ = std::move(current);
  if (same && filled) return false;
  publish(recordsOf(seen_));
  return !same;
}

void wHasher::hashInto(std::map<std::u16string, Seen>& current, const std::vector<const wTreeFile*>& changed,
                       size_t begin, size_t end) const {
  std::vector<wSharedFile> hashed(end - begin);
  wHttpShare::forEachInParallel(
      hashed.size(), [&](size_t i) { hashed[i] = hashBeneath(directory, changed[begin + i]->relativePath); });
  for (size_t i = 0; i < hashed.size(); ++i) {
    // A file that could not be read is tried again by the next scan.
    if (hashed[i].hash.empty()) continue;
    const wTreeFile& file = *changed[begin + i];
    auto record = std::make_shared<const wSharedFile>(std::move(hashed[i]));
    current[file.relativePath] = {file.size, file.lastWriteTime, std::move(record)};
  }
}

std::vector<wHasher::Record> wHasher::recordsOf(const std::map<std::u16string, Seen>& files) {
  std::vector<Record> records;
  records.reserve(files.size());
  for (const auto& [path, entry] : files) records.push_back(entry.record);
  return records;
}

bool wHasher::loop() {
  if (!watch_) watch_ = std::make_unique<wFolderWatch>(directory);
  const bool due = queryCounter() - lastScan_ >= kFullScanSeconds * CounterFrequency;
  if (watch_->changed() || due || lastScan_ == 0 || retry_) scan();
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

void wHasher::publish(const std::vector<Record>& records, bool complete) {
  auto digests = std::make_shared<DigestTable>();
  auto paths = std::make_shared<PathTable>();
  for (const Record& record : records) {
    (*digests)[record->hash].push_back(record);
    (*paths)[record->path] = record;
  }
  std::unique_lock lock(snapshotLock);
  byDigest = std::move(digests);
  byPath = std::move(paths);
  if (complete) filled = true;
}

std::shared_ptr<const wHasher::DigestTable> wHasher::digestSnapshot() const {
  std::shared_lock lock(snapshotLock);
  return byDigest;
}

std::shared_ptr<const wHasher::PathTable> wHasher::pathSnapshot() const {
  std::shared_lock lock(snapshotLock);
  return byPath;
}
