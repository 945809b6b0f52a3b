#pragma once
// The hashing thread ("wHasher") of a started share service: it keeps the table of the program folder's
// files that queries are answered and files are served from, and the manifest settings served beside it.
// Readers take snapshotLock shared only to copy the table handles; each scan that finds a change
// publishes whole new tables.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "share/beneath.h"
#include "share/share.h"
#include "share/staging.h"
#include "support/files.h"
#include "support/folder_watch.h"
#include "support/thread.h"

// A shared file as hashed: its digest, relative path and size, and the identity of the file that was
// read, which a file served for it must still have.
struct wSharedFile : wHttpShare::FileInfo {
  wFileIdentity identity;
};

class wHasher : public wThread {
public:
  using Record = std::shared_ptr<const wSharedFile>;
  // Digest bytes → the files of that digest; a file is served from the first.
  using DigestTable = std::map<std::vector<uint8_t>, std::vector<Record>, wDigestOrder>;
  // Path relative to the folder, with "/" → its record.
  using PathTable = std::map<std::u16string, Record>;

  ~wHasher() { stop(); }

  // One pass over directory: files that are new or changed (size or modification time) are hashed,
  // files that went away are dropped. Returns whether the tables changed. A pass that cannot list the
  // folder at all (no descriptor left, the folder unreadable) changes nothing and is tried again at
  // the next interval.
  bool scan();
  // Scans when something below directory changed (and once a minute all the same), then waits
  // watchPoll milliseconds or until asked to stop.
  bool loop() override;

  // Replaces the tables with ones made of records (paths relative, with "/"). A table that is not
  // complete (part of a first scan) leaves filled as it was.
  void publish(const std::vector<wHttpShare::FileInfo>& records);
  void publish(const std::vector<Record>& records, bool complete = true);
  std::shared_ptr<const DigestTable> digestSnapshot() const;
  std::shared_ptr<const PathTable> pathSnapshot() const;
  // Whether a relative path is never shared: the updater's own folders, and everything excluded.
  bool isLeftOut(std::u16string_view relativePath) const;
  // The file of that digest that the updater is staging (a download under way, or one it verified):
  // offered like a held file, never listed in the manifest.
  std::optional<wStagedFile> findStaged(const std::vector<uint8_t>& digest) const {
    return staging.find(directory, digest);
  }

  // Set once a table of the whole folder is published: until then an empty or short table says only
  // that the first scan is still reading, not what the folder holds.
  std::atomic<bool> filled = false;

  mutable std::shared_mutex snapshotLock;
  std::shared_ptr<const DigestTable> byDigest = std::make_shared<DigestTable>();
  std::shared_ptr<const PathTable> byPath = std::make_shared<PathTable>();

  uint32_t interval = 1000;
  uint32_t watchPoll = 100;  // milliseconds between looks at the folder watch
  std::u16string directory;
  // Served in the manifest of the files.
  std::u16string urlPrefix, exe, arg;
  struct Actions {
    std::vector<std::u16string> stop, close, pipe, kill, remove, start;  // "remove" is served as "delete"
  } actions;
  bool noWindow = true;
  // Relative paths, with "/" (normalizedExclusion), of files or folders that are never shared nor
  // listed; compared without regard to case on Windows.
  std::set<std::u16string> excluded;
  // The "exclude" entries as the settings wrote them, for the start-up check of what they match.
  std::vector<std::u16string> exclusionEntries;

  mutable wStagingTable staging;

  // The digests the updater verified for the files it puts in place, by the identity each file has there
  // (its state file "_state/verified-files"): such a file is taken without being read.
  using VerifiedTable = std::map<wFileIdentity, std::vector<uint8_t>>;

private:
  struct Seen {
    uint64_t size;
    wFileTime lastWriteTime;
    Record record;
  };
  // Hashes changed[begin, end) on every core into current.
  void hashInto(std::map<std::u16string, Seen>& current, const std::vector<const wTreeFile*>& changed, size_t begin,
                size_t end) const;
  static std::vector<Record> recordsOf(const std::map<std::u16string, Seen>& files);
  // Reads the updater's state file again when it is not the file read last time.
  void readVerifiedFiles();

  // Touched only by the scanning thread.
  std::map<std::u16string, Seen> seen_;  // by relative path
  std::unique_ptr<wFolderWatch> watch_;
  int64_t lastScan_ = 0;  // counter reading
  bool retry_ = false;    // the last pass could not list the folder
  bool changed_ = false;  // the watch saw a change that no scan has taken yet
  VerifiedTable verified_;
  std::optional<wFileIdentity> verifiedSource_;  // the identity of the state file verified_ was read from
};

// The "exclude" entries of hasher that name nothing below its folder (or no path in it at all), as
// written: the start-up log names each one.
std::vector<std::u16string> unmatchedExclusions(const wHasher& hasher);
