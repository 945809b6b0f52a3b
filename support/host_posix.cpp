/*
 * Provides the Linux side of process set-up, where the Windows-only steps do nothing, and keeps a
 * per-boot identifier in a file. machineIdentifier makes the folder, reads any stored identifier,
 * and otherwise generates a random one and tries to publish it. When another process published
 * first, that process's identifier is read back instead, so processes that start together end up
 * with the same text.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <optional>
#include <string>

#include "support/host.h"
#include "support/host_native.h"
#include "support/text.h"

namespace {

constexpr char16_t kIdentifierFolder[] = u"/run/OrxUpdater";
constexpr char kIdentifierName[] = "/_UniqueId";
constexpr size_t kIdentifierLength = 36;

// A short file comes back as the shorter text it holds; at most kIdentifierLength bytes are read,
// so longer contents are cut off.
std::optional<std::string> readIdentifier(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::nullopt;
  std::string text(kIdentifierLength, '\0');
  const ssize_t length = read(file, text.data(), text.size());
  close(file);
  if (length < 0) return std::nullopt;
  text.resize(static_cast<size_t>(length));
  return text;
}

// A random (version 4) UUID in the text form UuidCreate's GUIDs take.
std::optional<std::string> newIdentifier() {
  uint8_t bytes[16];
  if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) return std::nullopt;
  // Sets the version nibble to 4 and the two top variant bits to 10, as a random UUID requires;
  // bytes[6] begins data3 and bytes[8] begins data4.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  const uint8_t data4[8] = {bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]};
  return toUtf8(formatIdentifier(static_cast<uint32_t>(bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]),
                                 static_cast<uint16_t>(bytes[4] << 8 | bytes[5]),
                                 static_cast<uint16_t>(bytes[6] << 8 | bytes[7]), data4));
}

bool makeFolder(const std::string& folder) {
  // The umask masks mkdir's mode, so chmod sets 0755 exactly; an existing folder counts as
  // success.
  if (mkdir(folder.c_str(), 0755) == 0) return chmod(folder.c_str(), 0755) == 0;
  return errno == EEXIST;
}

// The identifier is written whole into a private file that is then linked under its name, so that a
// process starting at the same moment reads either nothing or all of it, and only one of them wins.
std::optional<std::string> storeIdentifier(const std::string& folder, const std::string& path,
                                           const std::string& identifier) {
  std::string staging = folder + "/_UniqueId.XXXXXX";
  const int file = mkostemp(staging.data(), O_CLOEXEC);
  if (file < 0) return std::nullopt;
  const bool written = fchmod(file, 0644) == 0 &&
                       write(file, identifier.data(), identifier.size()) == static_cast<ssize_t>(identifier.size());
  const bool closed = close(file) == 0;
  const bool linked = written && closed && link(staging.c_str(), path.c_str()) == 0;
  // errno is saved before unlink, which may overwrite it; EEXIST from link means another process
  // published first.
  const int linkError = errno;
  unlink(staging.c_str());
  if (linked) return identifier;
  if (written && closed && linkError == EEXIST) return readIdentifier(path);
  return std::nullopt;
}

}  // namespace

// The result is ignored; a missing locale leaves the current one in place.
void setProcessLocale() { setlocale(LC_ALL, "ko_KR.UTF-8"); }

void setDpiAwareness() {}

void startGdiplus() {}

void shutdownGdiplus() {}

bool addFirewallRule(std::u16string_view, std::u16string_view) { return false; }

std::u16string machineIdentifier() { return machineIdentifier(kIdentifierFolder); }

std::u16string machineIdentifier(std::u16string_view folder) {
  const std::string directory = toUtf8(folder);
  if (!makeFolder(directory)) return {};
  const std::string path = directory + kIdentifierName;
  std::optional<std::string> identifier = readIdentifier(path);
  if (!identifier) {
    if (const auto created = newIdentifier()) identifier = storeIdentifier(directory, path, *created);
  }
  return identifier ? fromUtf8(*identifier) : std::u16string();
}
