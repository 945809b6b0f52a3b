#pragma once
// A shared file opened the way OrxShare reads it: beneath the shared folder, through no link, never
// waiting on what is not a regular file, and known by what makes it the same file later.
#include <cstdint>
#include <string>
#include <compare>
#include <string_view>

#include "support/files.h"

// What tells one file from another and from its own later states: the volume and the file's number on
// it (device and inode; the volume serial and file index on Windows), its size and modification time.
struct wFileIdentity {
  uint64_t volume = 0;
  uint64_t file = 0;
  uint64_t size = 0;
  wFileTime lastWriteTime = 0;
  auto operator<=>(const wFileIdentity&) const = default;
};

class wBeneathFile final : public wFileInterface {
public:
  ~wBeneathFile() override;

  // Opens relativePath (with "/", as the hasher lists it) below folder for reading. Returns 0 or a
  // Win32 code: a link or reparse point on the way, a path that leaves the folder, or anything but a
  // regular file at the end is refused (5); a name that is not there gives 2 or 3. With letWriters,
  // others may go on writing, rename and delete the file while it is open (POSIX never stops them).
  uint32_t openBeneath(std::u16string_view folder, std::u16string_view relativePath, bool letWriters = false);
  const wFileIdentity& identity() const { return identity_; }

  void close() override;
  uint32_t flush() override;
  std::u16string path() const override;
  wNativeFile nativeHandle() const override;
  uint64_t size() const override;
  // Reads at offset without moving a shared position, so the system may send from the same handle.
  wTransferResult transfer(uint32_t kind, uint64_t offset, void* buffer, uint32_t length) override;
  // Throws kUnsupportedFileOperation.
  void unsupported() override;
  bool isOpen() const override;
  // Opening by a full name is what this class exists to avoid: always kErrorInvalidParameter.
  uint32_t open(std::u16string_view name, bool wantRead, bool wantWrite, bool shareRead, bool shareWrite,
                bool shareDelete, uint32_t creationDisposition, uint32_t flagsAndAttributes) override;

private:
  std::u16string path_;
  wNativeFile handle_ = kNoFile;
  wFileIdentity identity_;
};

// Whether a relative path (with "/") holds only plain names: no empty part, no "." or "..".
bool isPlainRelativePath(std::u16string_view relativePath);
