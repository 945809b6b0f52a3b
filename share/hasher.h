#pragma once
// The table of local files that a started share service answers from, kept by its hashing thread
// ("wHasher"), and the manifest settings served beside it. Readers take snapshotLock shared only to
// copy the table handles; a new scan publishes whole new tables.
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "share/share.h"
#include "support/thread.h"

class wHasher : public wThread {
public:
  using Record = std::shared_ptr<const wHttpShare::FileInfo>;
  // Digest bytes (unsigned, a shorter prefix first) → the files of that digest; served from the first.
  using DigestTable = std::map<std::vector<uint8_t>, std::vector<Record>, wDigestOrder>;
  // Path relative to the program folder, with "/" → its record.
  using PathTable = std::map<std::u16string, Record>;

  // Makes the tables of records (paths relative, with "/") and publishes them at once.
  void publish(const std::vector<wHttpShare::FileInfo>& records);
  std::shared_ptr<const DigestTable> digestSnapshot() const;
  std::shared_ptr<const PathTable> pathSnapshot() const;

  mutable std::shared_mutex snapshotLock;
  std::shared_ptr<const DigestTable> byDigest = std::make_shared<DigestTable>();
  std::shared_ptr<const PathTable> byPath = std::make_shared<PathTable>();

  uint32_t interval = 1000;
  std::u16string directory;
  // Served in the manifest of the files.
  std::u16string urlPrefix, exe, arg;
  std::vector<std::u16string> stop, close, pipe, kill, delete_, start;
  std::set<std::u16string> excluded;  // relative paths never listed in that manifest
};
