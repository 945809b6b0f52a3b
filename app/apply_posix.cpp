// The file operations of applying an update on POSIX. Paths are resolved from a descriptor of the
// program folder one component at a time with O_NOFOLLOW, and every operation then works on the
// descriptor of the folder that holds its name, so no link anywhere on the way is followed. The manifest
// carries no permission bits, so a placed file takes those of the file it replaced, or a new file's.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/apply_native.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/text.h"

namespace {

// Bits a placed file gets when it replaces no file, with the process umask taken off first: umask
// 022 leaves 0644, 077 leaves 0600.
constexpr uint32_t kNewFilePermissions = 0644;
// Permission bits plus set-user-id, set-group-id and sticky; masking st_mode with it drops the
// file-type bits so the value can go straight to fchmod.
constexpr uint32_t kModeBits = 07777;
// The most one sendfile call is asked to send; the copy loop repeats until a call sends nothing,
// so larger files still copy whole.
constexpr size_t kCopyChunk = 1 << 30;

// Owns one descriptor and closes it when destroyed, -1 meaning none. Declaring the move
// constructor leaves it without copies. Move assignment swaps, so the descriptor held before is
// closed when the moved-from object goes.
class Descriptor {
public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  // Hands the descriptor over without closing it, as when fdopendir takes it.
  int release() { return std::exchange(fd_, -1); }
  bool valid() const { return fd_ >= 0; }

private:
  int fd_;
};

// The folder that holds a name beneath the program folder, open, and the name in it.
struct Parent {
  // Invalid whenever error is nonzero; callers check error before using folder or leaf.
  Descriptor folder;
  std::string leaf;
  uint32_t error = 0;
};

// Dropping "." components makes "a/./b" yield {"a", "b"}; ".." is kept here so openBeneath and
// parentOf can refuse it.
std::vector<std::string> componentsOf(std::u16string_view relative) {
  std::vector<std::string> components;
  for (std::u16string_view part : split(relative, u"/", false, true)) {
    if (part != u".") components.push_back(toUtf8(part));
  }
  return components;
}

// The error of a failed open of one component: a link there is refused rather than reported as
// what O_NOFOLLOW makes of it.
uint32_t openFailure(int folder, const std::string& name) {
  // Saved first: the fstatat below may overwrite errno.
  const int error = errno;
  struct stat status {};
  // O_NOFOLLOW makes an open of a link fail with an error that does not say "link"; a stat that
  // does not follow tells a link apart from a genuinely missing or unreadable entry.
  if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
    return kErrorLinkRefused;
  }
  return win32FromErrno(error);
}

Descriptor openFolderAt(int folder, const std::string& name) {
  return Descriptor(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens the folder made of the first `count` components, creating missing ones when asked.
Descriptor openBeneath(const std::vector<std::string>& components, size_t count, bool create, uint32_t& error) {
  // The program folder itself is opened by path; only the components beneath it are walked without
  // following links.
  Descriptor folder(open(toUtf8(ModuleDirectory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    error = lastError();
    return folder;
  }
  for (size_t i = 0; i < count; ++i) {
    // Refused at any depth, so the walk can never climb above the program folder.
    if (components[i] == "..") {
      error = kErrorAccessDenied;
      return Descriptor();
    }
    Descriptor next = openFolderAt(folder.get(), components[i]);
    // Only a missing component is created, with 0777 reduced by the umask. EEXIST is tolerated
    // when something else made it between the open and mkdirat; the reopen then decides, and a
    // link put there fails it.
    if (!next.valid() && errno == ENOENT && create) {
      if (mkdirat(folder.get(), components[i].c_str(), 0777) != 0 && errno != EEXIST) {
        error = lastError();
        return Descriptor();
      }
      next = openFolderAt(folder.get(), components[i]);
    }
    if (!next.valid()) {
      error = openFailure(folder.get(), components[i]);
      return Descriptor();
    }
    // The previous folder's descriptor moves into next and is closed when next leaves scope at the
    // end of this pass.
    folder = std::move(next);
  }
  // Reset on success because callers read error rather than the descriptor's validity.
  error = 0;
  return folder;
}

Parent parentOf(std::u16string_view relative, bool create = false) {
  const std::vector<std::string> components = componentsOf(relative);
  Parent parent;
  // An empty path or one ending in ".." has no name to act on inside a folder.
  if (components.empty() || components.back() == "..") {
    parent.error = kErrorInvalidParameter;
    return parent;
  }
  // Opens every component but the last; the leaf is set even when that fails, so callers must test
  // error first.
  parent.folder = openBeneath(components, components.size() - 1, create, parent.error);
  parent.leaf = components.back();
  return parent;
}

// The process umask, read where reading it does not change it (umask(2) would, for every thread).
uint32_t processUmask() {
  // Parses the "Umask:" line of /proc/self/status as octal (a tab after the colon matches the
  // format's space), falling back to 022 when no such line is read.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    unsigned mask = 0;
    if (std::sscanf(line.c_str(), "Umask: %o", &mask) == 1) return mask;
  }
  return 022;
}

// Removes one entry of an open folder; a folder with everything below it, links as links.
uint32_t removeEntry(int folder, const char* name) {
  struct stat status {};
  // AT_SYMLINK_NOFOLLOW reports a link as itself, so a link to a folder is unlinked below rather
  // than descended into.
  if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
  if (!S_ISDIR(status.st_mode)) return unlinkat(folder, name, 0) == 0 ? 0 : lastError();
  uint32_t firstError = 0;
  Descriptor inner = openFolderAt(folder, name);
  if (!inner.valid()) return openFailure(folder, name);
  DIR* listing = fdopendir(inner.get());
  if (!listing) return lastError();
  inner.release();  // the listing owns the descriptor now
  // Keeps going after a failed entry so as much as possible is removed; only the first error is
  // returned. Recursion depth equals the tree's depth.
  while (const dirent* entry = readdir(listing)) {
    const std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    const uint32_t error = removeEntry(dirfd(listing), entry->d_name);
    if (firstError == 0) firstError = error;
  }
  closedir(listing);
  // The folder goes last and fails if anything inside survived.
  if (unlinkat(folder, name, AT_REMOVEDIR) != 0 && firstError == 0) firstError = lastError();
  return firstError;
}

Descriptor openFileBeneath(std::u16string_view relative, int flags) {
  const Parent parent = parentOf(relative);
  if (parent.error != 0) return Descriptor();
  // The leaf is opened with O_NOFOLLOW too, so a link there yields an invalid descriptor.
  return Descriptor(openat(parent.folder.get(), parent.leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
}

uint32_t writeAll(int file, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write continues with the rest; EINTR is retried, and zero bytes written counts as
    // failure so the loop cannot spin.
    const ssize_t written = write(file, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return lastError();
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

}  // namespace

wPathStatus pathStatus(std::u16string_view relative) {
  const Parent parent = parentOf(relative);
  // A link on the way reports only throughLink, with exists false, so the apply refuses the path
  // rather than acting on it.
  if (parent.error == kErrorLinkRefused) return {.throughLink = true};
  struct stat status {};
  // Any other failure, a missing entry included, reads as not existing.
  if (parent.error != 0 || fstatat(parent.folder.get(), parent.leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return {};
  }
  wPathStatus result{.exists = true, .directory = S_ISDIR(status.st_mode), .link = S_ISLNK(status.st_mode)};
  // Only regular files carry permissions; for a folder or link setPlacedPermissions falls back to
  // the new-file bits.
  if (S_ISREG(status.st_mode)) result.permissions = status.st_mode & kModeBits;
  return result;
}

std::optional<wFileIdentity> fileIdentity(std::u16string_view relative) {
  const Parent parent = parentOf(relative);
  struct stat status {};
  if (parent.error != 0 || fstatat(parent.folder.get(), parent.leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  // Device and inode name the file itself; the apply compares them, so a staged file swapped for
  // another of the same size is caught.
  return wFileIdentity{status.st_dev, status.st_ino, static_cast<uint64_t>(status.st_size)};
}

uint32_t createFolders(std::u16string_view relative) {
  const std::vector<std::string> components = componentsOf(relative);
  uint32_t error = 0;
  // All components are opened, the last included, creating each missing one; the descriptor is
  // discarded at once.
  openBeneath(components, components.size(), true, error);
  return error;
}

uint32_t removeTree(std::u16string_view relative) {
  const Parent parent = parentOf(relative);
  if (parent.error != 0) return parent.error;
  return removeEntry(parent.folder.get(), parent.leaf.c_str());
}

uint32_t removeEmptyFolder(std::u16string_view relative) {
  const Parent parent = parentOf(relative);
  if (parent.error != 0) return parent.error;
  return unlinkat(parent.folder.get(), parent.leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : lastError();
}

uint32_t copyFile(std::u16string_view source, std::u16string_view target) {
  const Descriptor from = openFileBeneath(source, O_RDONLY);
  if (!from.valid()) return lastError();
  const Parent parent = parentOf(target);
  if (parent.error != 0) return parent.error;
  // An earlier file or link of the target name is removed so that O_EXCL creates a fresh file
  // instead of writing through whatever was there. Mode 0600 holds until setPlacedPermissions sets
  // the final bits.
  unlinkat(parent.folder.get(), parent.leaf.c_str(), 0);
  const Descriptor to(
      openat(parent.folder.get(), parent.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to.valid()) return lastError();
  uint32_t error = 0;
  // Starts at 1 to enter the loop; with a null offset sendfile advances the source's own offset,
  // and 0 sent means end of file.
  for (ssize_t sent = 1; error == 0 && sent > 0;) {
    sent = sendfile(to.get(), from.get(), nullptr, kCopyChunk);
    if (sent < 0) error = lastError();
  }
  if (error == 0 && fsync(to.get()) != 0) error = lastError();
  // As CopyFileW does, a copy that failed part of the way leaves nothing behind.
  if (error != 0) unlinkat(parent.folder.get(), parent.leaf.c_str(), 0);
  return error;
}

uint32_t replaceFile(std::u16string_view source, std::u16string_view target) {
  const Parent from = parentOf(source);
  if (from.error != 0) return from.error;
  const Parent to = parentOf(target);
  if (to.error != 0) return to.error;
  // One renameat both removes the old target and puts the new one in its place; neither name is
  // resolved through a link.
  return renameat(from.folder.get(), from.leaf.c_str(), to.folder.get(), to.leaf.c_str()) == 0 ? 0 : lastError();
}

void moveAside(std::u16string_view relative) {
  const Parent parent = parentOf(relative);
  if (parent.error != 0) return;
  // Result ignored; an earlier "~" file of that name is replaced by the rename.
  renameat(parent.folder.get(), parent.leaf.c_str(), parent.folder.get(), (parent.leaf + "~").c_str());
}

uint32_t flushFolder(std::u16string_view relative) {
  const std::vector<std::string> components = componentsOf(relative);
  uint32_t error = 0;
  const Descriptor folder = openBeneath(components, components.size(), false, error);
  if (error != 0) return error;
  return fsync(folder.get()) == 0 ? 0 : lastError();
}

void setPlacedPermissions(std::u16string_view staged, const wPathStatus& replaced) {
  const Descriptor file = openFileBeneath(staged, O_RDONLY);
  if (!file.valid()) return;
  // Set on the staged file before the rename, so the file appears at its target already carrying
  // its final bits. fchmod ignores the umask, hence it is applied here: umask 027 turns 0644 into
  // 0640.
  fchmod(file.get(), replaced.permissions.value_or(kNewFilePermissions & ~processUmask()));
}

void makeExecutable(std::u16string_view relative) {
  const Descriptor file = openFileBeneath(relative, O_RDONLY);
  struct stat status {};
  if (!file.valid() || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  // Each read bit shifted right by two becomes the execute bit of the same class: mode 0640 gives
  // 0440, shifted 0110, so 0750. Set-id and sticky bits are kept.
  const mode_t readable = status.st_mode & 0444;
  fchmod(file.get(), (status.st_mode & kModeBits) | (readable >> 2));
}

uint32_t writeFileDurably(std::u16string_view relative, std::string_view bytes) {
  const Parent parent = parentOf(relative);
  if (parent.error != 0) return parent.error;
  // The temporary sits in the same folder, so the rename stays on one file system; a stale one
  // from a cut-off run is removed first.
  const std::string temporary = parent.leaf + ".tmp";
  unlinkat(parent.folder.get(), temporary.c_str(), 0);
  const Descriptor file(
      openat(parent.folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return lastError();
  uint32_t error = writeAll(file.get(), bytes);
  if (error == 0 && fsync(file.get()) != 0) error = lastError();
  // Renamed only after the contents are flushed, so the name never points at a partly written
  // file.
  if (error == 0 && renameat(parent.folder.get(), temporary.c_str(), parent.folder.get(), parent.leaf.c_str()) != 0) {
    error = lastError();
  }
  if (error != 0) {
    unlinkat(parent.folder.get(), temporary.c_str(), 0);
    return error;
  }
  // Flushing the folder makes the rename itself survive a power cut.
  return fsync(parent.folder.get()) == 0 ? 0 : lastError();
}

std::optional<std::string> readSmallFile(std::u16string_view relative) {
  const Descriptor file = openFileBeneath(relative, O_RDONLY);
  if (!file.valid()) return std::nullopt;
  std::string content;
  char block[65536];
  for (;;) {
    const ssize_t got = read(file.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    // A read error discards everything read so far.
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(block, static_cast<size_t>(got));
  }
}
