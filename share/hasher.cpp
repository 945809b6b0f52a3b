#include "share/hasher.h"

#include <mutex>

void wHasher::publish(const std::vector<wHttpShare::FileInfo>& records) {
  auto digests = std::make_shared<DigestTable>();
  auto paths = std::make_shared<PathTable>();
  for (const wHttpShare::FileInfo& info : records) {
    auto record = std::make_shared<const wHttpShare::FileInfo>(info);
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
