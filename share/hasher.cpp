#include "share/hasher.h"

#include <charconv>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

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
// The updater's list of the digests it verified, and the most of it that is read.
constexpr std::u16string_view kVerifiedFiles = u"_state/verified-files";
constexpr uint64_t kVerifiedFilesLimit = uint64_t{16} << 20;
constexpr size_t kDigestBytes = 20;

size_t endOfBatch(const std::vector<const wTreeFile*>& changed, size_t begin) {
  uint64_t bytes = 0;
  size_t end = begin;
  while (end < changed.size() && end - begin < kBatchFiles && bytes < kBatchBytes) bytes += changed[end++]->size;
  return end;
}

// A decimal number of the state file: digits only, within 64 bits.
bool readDecimal(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool isUpperHex(std::string_view text) {
  return text.find_first_not_of("0123456789ABCDEF") == text.npos;
}

// "<DIGEST> <SIZE> <VOLUME> <FILE> <LASTWRITETIME>" lines; a line of any other form is passed over.
wHasher::VerifiedTable parseVerifiedFiles(std::string_view text) {
  wHasher::VerifiedTable table;
  for (size_t begin = 0, end; begin < text.size(); begin = end + 1) {
    end = text.find('\n', begin);
    if (end == text.npos) break;  // a last line without its end is not whole
    const std::string_view line = text.substr(begin, end - begin);
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
      const size_t space = line.find(' ', start);
      fields.push_back(line.substr(start, space - start));
      if (space == line.npos) break;
      start = space + 1;
    }
    if (fields.size() != 5) continue;
    wFileIdentity identity;
    if (fields[0].size() != 2 * kDigestBytes || !isUpperHex(fields[0]) || !readDecimal(fields[1], identity.size) ||
        !readDecimal(fields[2], identity.volume) || !readDecimal(fields[3], identity.file) ||
        !readDecimal(fields[4], identity.lastWriteTime)) {
      continue;
    }
    table[identity] = fromHex(fromUtf8(fields[0]));
  }
  return table;
}

// The record of a listed file, read beneath folder so that what is hashed is what lies there now and
// not what a link swapped in on the way points to; an empty hash when it could not be read whole. A
// file the updater verified, found with the identity it had then, is taken by its digest unread.
wSharedFile hashBeneath(const std::u16string& folder, const std::u16string& relativePath,
                        const wHasher::VerifiedTable& verified) {
  wSharedFile record;
  record.path = relativePath;
  wBeneathFile file;
  if (file.openBeneath(folder, relativePath) != 0) return record;
  if (const auto known = verified.find(file.identity()); known != verified.end()) {
    record.hash = known->second;
    record.size = file.identity().size;
    record.identity = file.identity();
    return record;
  }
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
  readVerifiedFiles();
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
  wHttpShare::forEachInParallel(hashed.size(), [&](size_t i) {
    hashed[i] = hashBeneath(directory, changed[begin + i]->relativePath, verified_);
  });
  for (size_t i = 0; i < hashed.size(); ++i) {
    // A file that could not be read is tried again by the next scan.
    if (hashed[i].hash.empty()) continue;
    const wTreeFile& file = *changed[begin + i];
    auto record = std::make_shared<const wSharedFile>(std::move(hashed[i]));
    current[file.relativePath] = {file.size, file.lastWriteTime, std::move(record)};
  }
}

// Read beneath the folder like every shared file, and only when it is a regular file of at most the
// limit; anything else counts as no list at all.
void wHasher::readVerifiedFiles() {
  wBeneathFile file;
  if (file.openBeneath(directory, kVerifiedFiles) != 0) {
    verified_.clear();
    verifiedSource_.reset();
    return;
  }
  if (verifiedSource_ == file.identity()) return;
  verified_.clear();
  verifiedSource_ = file.identity();
  const uint64_t size = file.identity().size;
  if (size > kVerifiedFilesLimit) return;
  std::string text(static_cast<size_t>(size), '\0');
  uint64_t offset = 0;
  while (offset < size) {
    const wTransferResult read =
        file.transfer(kTransferRead, offset, text.data() + offset, static_cast<uint32_t>(size - offset));
    if (read.error != 0 || read.transferred == 0) break;
    offset += read.transferred;
  }
  // A file read short is one the updater is replacing: it is read again at the next scan.
  if (offset != size) return verifiedSource_.reset();
  verified_ = parseVerifiedFiles(text);
}

std::vector<wHasher::Record> wHasher::recordsOf(const std::map<std::u16string, Seen>& files) {
  std::vector<Record> records;
  records.reserve(files.size());
  for (const auto& [path, entry] : files) records.push_back(entry.record);
  return records;
}

// The watch is looked at every watchPoll milliseconds, so that files the updater has just put in place
// are shared within a moment; scans still come at most every interval ÷ 4, however often files change.
bool wHasher::loop() {
  if (!watch_) watch_ = std::make_unique<wFolderWatch>(directory);
  changed_ = watch_->changed() || changed_;
  const int64_t sinceScan = queryCounter() - lastScan_;
  const bool due = sinceScan >= kFullScanSeconds * CounterFrequency;
  const bool rested = sinceScan >= int64_t{interval / 4} * CounterFrequency / 1000;
  if (lastScan_ == 0 || due || ((changed_ || retry_) && rested)) {
    changed_ = false;
    scan();
  }
  stopEvent.waitFor(std::min(interval, watchPoll));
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
