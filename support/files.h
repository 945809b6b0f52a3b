#pragma once
// The file handle class, the process-wide paths, directory helpers and the module directory listing.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/native.h"

// Process-wide paths, set by prepareProcess and read-only afterwards.
extern std::u16string ModulePath;
extern std::u16string ModuleDirectory;
extern std::u16string TempDirectory;

// The running executable's full path (GetModuleFileNameW; /proc/self/exe). Throws the error code.
std::u16string executablePath();
// The absolute form of the directory that holds a path (ModuleDirectory from ModulePath).
std::u16string absoluteParent(std::u16string_view path);
// The system's temporary directory, ending in a separator as Windows gives it (TMPDIR or /tmp on
// Linux); empty when the system cannot tell.
std::u16string systemTempDirectory();

// Win32 creation dispositions, passed through to the system.
constexpr uint32_t kCreateNew = 1;
constexpr uint32_t kCreateAlways = 2;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kOpenAlways = 4;
constexpr uint32_t kTruncateExisting = 5;

// Kinds of transfer (the wIoType values for read and write).
constexpr uint32_t kTransferRead = 1;
constexpr uint32_t kTransferWrite = 2;
constexpr uint64_t kCurrentPosition = UINT64_MAX;
constexpr uint64_t kUnknownSize = UINT64_MAX;

struct wTransferResult {
  uint32_t error = 0;
  uint32_t transferred = 0;
};

class wFileInterface {
public:
  virtual ~wFileInterface() = default;
  virtual void close() = 0;
  virtual uint32_t flush() = 0;
  virtual std::u16string path() const = 0;
  virtual wNativeFile nativeHandle() const = 0;
  virtual uint64_t size() const = 0;
  virtual wTransferResult transfer(uint32_t kind, uint64_t offset, void* buffer, uint32_t length) = 0;
  virtual void unsupported() = 0;
  virtual bool isOpen() const = 0;
  virtual uint32_t open(std::u16string_view name, bool wantRead, bool wantWrite, bool shareRead, bool shareWrite,
                        bool shareDelete, uint32_t creationDisposition, uint32_t flagsAndAttributes) = 0;
};

// A file opened with CreateFileW (open(2) on POSIX, where the share modes and the flags and attributes
// have no counterpart and are ignored).
class wFile final : public wFileInterface {
public:
  ~wFile() override;
  void close() override;
  uint32_t flush() override;
  std::u16string path() const override;
  wNativeFile nativeHandle() const override;
  uint64_t size() const override;
  wTransferResult transfer(uint32_t kind, uint64_t offset, void* buffer, uint32_t length) override;
  // Throws 0x91223569: wFile has no such operation.
  void unsupported() override;
  bool isOpen() const override;
  uint32_t open(std::u16string_view name, bool wantRead, bool wantWrite, bool shareRead, bool shareWrite,
                bool shareDelete, uint32_t creationDisposition, uint32_t flagsAndAttributes) override;

private:
  wTransferResult transferAt(uint32_t kind, uint64_t offset, void* buffer, uint32_t length);

  std::u16string path_;
  wNativeFile handle_ = kNoFile;
};
constexpr uint32_t kUnsupportedFileOperation = 0x91223569;

// File times are Win32 FILETIME values: 100 ns units since 1 January 1601 UTC.
using wFileTime = uint64_t;

struct wDirectoryEntry {
  uint32_t attributes = 0;
  wFileTime creationTime = 0;
  wFileTime lastAccessTime = 0;
  wFileTime lastWriteTime = 0;
  std::u16string name;
  uint64_t size = 0;
};
constexpr uint32_t kAttributeReadOnly = 0x01;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeNormal = 0x80;

// Both return 0 or a Win32 code (1287 when the failure has none) and never throw.
uint32_t createDirectories(std::u16string_view path);
uint32_t removeAll(std::u16string_view path);
// Entries of ModuleDirectory whose names match a pattern of "*" (any run of units) and "?" (one unit),
// without "." and "..".
std::vector<wDirectoryEntry> listModuleDirectory(std::u16string_view pattern);
bool matchesWildcard(std::u16string_view pattern, std::u16string_view name);
// Deletes the "Zone.Identifier" stream of every entry of ModuleDirectory (nothing to do on Linux).
void clearZoneIdentifiers();

// The last-write time of an existing file that is not a directory.
std::optional<wFileTime> lastWriteTime(std::u16string_view path);
// POSIX builds: the file time of a POSIX time (seconds and nanoseconds since 1970), clamped to what a
// file time holds.
wFileTime fileTimeFrom(int64_t seconds, int64_t nanoseconds);
// The current time as a file time (100 ns units since 1601, UTC), as file systems stamp a write.
wFileTime fileTimeNow();
// Sets only the last-write time of an open file; returns 0 or the error code.
uint32_t setLastWriteTime(wFile& file, wFileTime time);
// Starts writing what was written to an open file so far to the disk, without waiting for it, so that a
// flush at its end has little left to wait for (sync_file_range on Linux; nothing on Windows).
void startWriteBack(wFile& file);

// Joins a directory and a name with the native separator (none added after one already there).
std::u16string joinPath(std::u16string_view directory, std::u16string_view name);
// A relative path written with "/" (as the share's tables and manifests hold it) with native separators.
std::u16string nativePath(std::u16string_view slashed);
constexpr char16_t kPathSeparator =
#ifdef _WIN32
    u'\\';
#else
    u'/';
#endif
// What the name of a program file ends with.
constexpr std::u16string_view kExecutableSuffix =
#ifdef _WIN32
    u".exe";
#else
    u"";
#endif

// The size of an existing file that is not a directory.
std::optional<uint64_t> fileSizeOf(std::u16string_view path);

// A regular file below a folder: its path relative to the folder, joined with "/".
struct wTreeFile {
  std::u16string relativePath;
  uint64_t size = 0;
  wFileTime lastWriteTime = 0;
};
// Every regular file below root, in no particular order. Symbolic links (reparse points on Windows) are
// not followed, so nothing outside root is ever listed; skip(relativePath) leaves out a file, or a
// folder with everything below it. folders, when given, receives the relative paths of the folders
// listed (the root as "").
std::vector<wTreeFile> listFiles(std::u16string_view root, const std::function<bool(std::u16string_view)>& skip,
                                 std::vector<std::u16string>* folders = nullptr);
