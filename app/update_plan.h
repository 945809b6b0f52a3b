#pragma once
// The update plan: which of the manifest's files differ from the files on disk, and which peers of the
// network offered them.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.h"
#include "share/share.h"

class wJsonObject;

// The digests peers offered, each with the addresses that offered it (each address once).
struct wPeerOffers {
  std::mutex lock;
  std::map<std::vector<uint8_t>, std::vector<wSockaddrIn>, wDigestOrder> byDigest;
};

// The manifest says its files are fetched from a share service ("/GetFile").
extern bool FromHttpShare;
// One record per file to fetch, in manifest order: expected digest, path relative to the program
// folder (native separators), expected size.
extern std::vector<wHttpShare::FileInfo> UpdatePlan;
extern wPeerOffers PeerOffers;

// Compares the manifest's files with the files on disk and runs the update. Always returns true: a
// domain that served a well-formed manifest ends the search, whatever the update then does.
bool compare(const std::shared_ptr<wJsonObject>& manifest);
// Fills UpdatePlan from the manifest's "files" and the files in ModuleDirectory. False, with nothing
// planned, when two entries name one file with different contents.
bool planUpdate(const wJsonObject& manifest);
// Records one peer's offer of a file.
void recordOffer(wHttpShare::FileInfo& offer, const wSockaddrIn* peer);

// A manifest path ("/" or "\\" separated) relative to the program folder, normalised and in native form:
// empty and "." components dropped, ".." taken back, and on Windows trailing dots and spaces removed
// from each component as the file system does. Nothing when it is absolute, names a drive or a root, or
// climbs out of or names the folder itself.
std::optional<std::u16string> normalisedPath(std::u16string_view name);
// Whether a normalised path lies in one of the updater's own folders ("_update", "_logs", "_state").
bool isOwnFolderPath(std::u16string_view relative);
// normalisedPath, refusing the updater's own folders too: the manifest names nothing there.
std::optional<std::u16string> relativePathInside(std::u16string_view name);
// What two normalised paths that name one file have in common: the path itself, on Windows with its
// letters in one case, as the file system compares names.
std::u16string pathKey(std::u16string_view relative);
