#pragma once
// Files the updater is staging in "_update" beside the program: "<DIGEST>.<SIZE>.part" while it downloads
// one (appending up to SIZE bytes), "<DIGEST>" once that download is verified. They are offered to peers
// like held files, and a part is served while it grows.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "share/beneath.h"
#include "share/share.h"
#include "support/errors.h"
#include "support/files.h"

constexpr std::u16string_view kStagingFolder = u"_update";

// One file in the staging folder whose name tells a digest.
struct wStagedFile {
  std::vector<uint8_t> hash;
  // A part's: the size its name announces; a verified file's: its size as listed.
  uint64_t size = 0;
  std::u16string name;  // in the staging folder
  bool inProgress = false;
  wFileTime lastWriteTime = 0;  // as listed
};

// What a staging name says: digest and announced size of "<DIGEST>.<SIZE>.part", the digest alone of
// "<DIGEST>" (inProgress false, size left 0); nothing for any other name. DIGEST is 40 upper-case
// hexadecimal digits, SIZE decimal without leading zeros.
std::optional<wStagedFile> parseStagedName(std::u16string_view name);

// A listed regular file of the staging folder: its name, size and modification time.
struct wStagingEntry {
  std::u16string name;
  uint64_t size = 0;
  wFileTime lastWriteTime = 0;
};
// The regular files directly in folder's staging folder, which is reached beneath folder without
// following a link (a link in its place lists nothing); links and other kinds of files are left out.
std::vector<wStagingEntry> listStagingFolder(std::u16string_view folder);

// The staged files of a folder, listed again when the last listing is older than freshMilliseconds:
// a host asks whether a peer has begun a file right before it would fetch it from a server, so a part
// created a moment ago must already be offered.
class wStagingTable {
public:
  // The staged file of that digest; a verified one is preferred to a part.
  std::optional<wStagedFile> find(std::u16string_view folder, const std::vector<uint8_t>& digest);

  uint32_t freshMilliseconds = 2;
  // A part not written for this long is left from a download that ended without removing it (its run
  // was killed): no peer is sent to wait on it.
  uint32_t abandonedMilliseconds = 10000;

private:
  using Table = std::map<std::vector<uint8_t>, wStagedFile, wDigestOrder>;
  std::shared_ptr<const Table> current(std::u16string_view folder);

  std::mutex lock_;  // held while the table is listed anew or its handle copied
  std::shared_ptr<const Table> table_;
  uint64_t listedAt_ = 0;  // counter milliseconds
};

// A part opened to be served while the updater appends to it. Reads go to the open file, which stays the
// same file when the updater renames it to its verified name.
class wGrowingFile final : public wFileInterface {
public:
  // Opens name in folder's staging folder beneath folder, letting the updater go on writing, rename and
  // delete it; 0 or the error of wBeneathFile::openBeneath.
  uint32_t openStaged(std::u16string_view folder, std::u16string_view name, uint64_t announced);

  const wFileIdentity& identity() const { return file_.identity(); }
  // Whether the file has been deleted (its last name removed, or a delete pending on Windows).
  bool isDeleted() const;
  // The size its name announced: the length served.
  uint64_t announced() const { return announced_; }
  // Counter milliseconds of the last time more bytes were found.
  uint64_t grewAt = 0;
  uint64_t lastSize = 0;

  void close() override { file_.close(); }
  uint32_t flush() override { return 0; }
  std::u16string path() const override { return file_.path(); }
  wNativeFile nativeHandle() const override { return file_.nativeHandle(); }
  uint64_t size() const override { return file_.size(); }
  wTransferResult transfer(uint32_t kind, uint64_t offset, void* buffer, uint32_t length) override {
    return file_.transfer(kind, offset, buffer, length);
  }
  void unsupported() override { file_.unsupported(); }
  bool isOpen() const override { return file_.isOpen(); }
  uint32_t open(std::u16string_view, bool, bool, bool, bool, bool, uint32_t, uint32_t) override {
    return kErrorInvalidParameter;
  }

private:
  wBeneathFile file_;
  uint64_t announced_ = 0;
};
