/*
 * Builds the list of files to download from a manifest. compare reads "isFromHttpShare", then
 * planUpdate takes the "files" entries ("h" a hex digest, "n" a name, "s" a size) and keeps only
 * names that normalise to a place inside the program folder and outside its own folders. Duplicate
 * names with the same content are dropped, while conflicting ones refuse the manifest. The local
 * copies are described with fileInfosOf, and each entry whose size or hash differs is appended to
 * UpdatePlan. A plan that is not empty starts PeerSearch and then update; recordOffer collects,
 * under PeerOffers.lock, the distinct peers offering each digest.
 */
#include "app/update_plan.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "app/peer_search.h"
#include "app/update.h"
#include "json/json.h"
#include "support/files.h"
#include "support/logger.h"
#include "support/text.h"

bool FromHttpShare = false;
std::vector<wHttpShare::FileInfo> UpdatePlan;
wPeerOffers PeerOffers;

namespace {

// "s" as an unsigned 64-bit size: truncated, with what no size can be (negative, not a number)
// reading as 0 and anything larger than the largest size as the largest.
uint64_t sizeOf(const std::shared_ptr<wJsonNumber>& number) {
  // Written as a negation so that NaN reads as 0, like zero and negative values.
  if (!number || !(number->value > 0)) return 0;
  // This constant is 2^64, so any value from there up maps to the largest size, and every smaller
  // value can be cast.
  if (number->value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(number->value);
}

// Windows compares names ignoring case and drops trailing dots and spaces from each of them.
constexpr bool kFoldsNames = kPathSeparator == u'\\';

bool hasDrive(std::u16string_view name) {
  return name.size() >= 2 && name[1] == u':' &&
         ((name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z'));
}

// One wanted file of the manifest.
struct ManifestFile {
  std::vector<uint8_t> digest;
  std::u16string relativePath;
  uint64_t size = 0;
};

// Keeps the first of the entries that name one file with the same content; nothing, after a line
// saying so, when two of them name it with different contents, since no order makes both right.
std::optional<std::vector<ManifestFile>> withoutAliases(std::vector<ManifestFile> wanted) {
  std::map<std::u16string, size_t> byKey;
  std::vector<ManifestFile> unique;
  for (ManifestFile& file : wanted) {
    // Keyed by pathKey, so on a platform that folds names "A.txt" and "a.txt" are one file.
    const auto [known, added] = byKey.emplace(pathKey(file.relativePath), unique.size());
    if (added) {
      unique.push_back(std::move(file));
      continue;
    }
    const ManifestFile& first = unique[known->second];
    // An alias with the same digest and size is dropped without a log line.
    if (first.digest != file.digest || first.size != file.size) {
      logFormat(u"Refused a manifest that names one file twice with different contents. {} {}", first.relativePath,
                file.relativePath);
      return std::nullopt;
    }
  }
  return unique;
}

std::vector<ManifestFile> manifestFiles(const wJsonArray& files) {
  std::vector<ManifestFile> wanted;
  for (size_t i = 0; i < files.elements.size(); ++i) {
    const auto entry = std::static_pointer_cast<wJsonObject>(files.elementOfType(i, wJsonType::Object));
    if (!entry) continue;
    const wJsonHandle digest = entry->find(u"h");
    const wJsonHandle name = entry->find(u"n");
    // Entries without a string "h" and a string "n" are skipped silently; a missing "s" reads as
    // size 0.
    if (!digest || digest->type != wJsonType::String || !name || name->type != wJsonType::String) continue;
    const std::u16string& nameText = static_cast<const wJsonString&>(*name).value;
    std::optional<std::u16string> relative = relativePathInside(nameText);
    if (!relative) {
      logFormat(u"Skipped a file outside the program folder. {}", nameText);
      continue;
    }
    wanted.push_back({fromHex(static_cast<const wJsonString&>(*digest).value), std::move(*relative),
                      sizeOf(entry->getNumber(u"s"))});
  }
  return wanted;
}

}  // namespace

std::optional<std::u16string> normalisedPath(std::u16string_view name) {
  // Drive-prefixed names such as "C:x" are refused, as are rooted ones.
  if (name.empty() || hasDrive(name) || name[0] == u'/' || name[0] == u'\\') return std::nullopt;
  std::u16string slashed(name);
  std::replace(slashed.begin(), slashed.end(), u'\\', u'/');
  std::vector<std::u16string_view> kept;
  for (std::u16string_view part : split(slashed, u"/", false, true)) {
    // ".." removes the last kept part and is refused when none is left: "a/./b/../c" gives "a/c",
    // while "a/../../b" gives nothing.
    if (part == u"..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    if (kFoldsNames) {
      while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.remove_suffix(1);
    }
    // "." parts and empty parts are skipped; after the trimming above, "x." keeps only "x", and a
    // part of only dots and spaces disappears.
    if (!part.empty() && part != u".") kept.push_back(part);
  }
  // A name such as "." or "a/.." leaves no part, and so names no file.
  if (kept.empty()) return std::nullopt;
  std::u16string native;
  for (const std::u16string_view part : kept) native = native.empty() ? std::u16string(part) : joinPath(native, part);
  return native;
}

bool isOwnFolderPath(std::u16string_view relative) {
  // Only the first part counts; with no separator, npos makes it the whole path, and pathKey lets
  // "_UPDATE" match on platforms that fold names.
  const std::u16string key = pathKey(relative.substr(0, relative.find(kPathSeparator)));
  return key == pathKey(u"_update") || key == pathKey(u"_logs") || key == pathKey(u"_state");
}

std::optional<std::u16string> relativePathInside(std::u16string_view name) {
  std::optional<std::u16string> relative = normalisedPath(name);
  if (relative && isOwnFolderPath(*relative)) return std::nullopt;
  return relative;
}

std::u16string pathKey(std::u16string_view relative) {
  std::u16string key(relative);
  if (kFoldsNames) {
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char16_t unit) { return unit >= u'A' && unit <= u'Z' ? unit - u'A' + u'a' : unit; });
  }
  return key;
}

bool planUpdate(const wJsonObject& manifest) {
  const auto files = manifest.getArray(u"files");
  // A manifest without "files" plans nothing and still counts as handled.
  if (!files) return true;
  const std::optional<std::vector<ManifestFile>> unique = withoutAliases(manifestFiles(*files));
  if (!unique) return false;
  const std::vector<ManifestFile>& wanted = *unique;
  std::vector<std::u16string> fullPaths;
  fullPaths.reserve(wanted.size());
  for (const ManifestFile& file : wanted) fullPaths.push_back(joinPath(ModuleDirectory, file.relativePath));
  const std::vector<wHttpShare::FileInfo> local = wHttpShare::fileInfosOf(fullPaths);
  for (size_t i = 0; i < wanted.size(); ++i) {
    // A local file with the wanted size and hash needs no download.
    if (local[i].size == wanted[i].size && local[i].hash == wanted[i].digest) continue;
    UpdatePlan.push_back({wanted[i].digest, wanted[i].relativePath, wanted[i].size});
  }
  return true;
}

void recordOffer(wHttpShare::FileInfo& offer, const wSockaddrIn* peer) {
  std::lock_guard lock(PeerOffers.lock);
  std::vector<wSockaddrIn>& peers = PeerOffers.byDigest[offer.hash];
  // Peers are compared byte for byte over the whole address structure, so an address is stored
  // only once per digest.
  const auto same = [peer](const wSockaddrIn& known) { return std::memcmp(&known, peer, sizeof known) == 0; };
  if (std::none_of(peers.begin(), peers.end(), same)) peers.push_back(*peer);
}

bool compare(const std::shared_ptr<wJsonObject>& manifest) {
  const auto isFromHttpShare = manifest->getBoolean(u"isFromHttpShare");
  // A missing or false flag leaves FromHttpShare false.
  FromHttpShare = isFromHttpShare && isFromHttpShare->value;
  if (!manifest->getArray(u"files")) return true;
  // A refused manifest ends here with true and nothing planned.
  if (!planUpdate(*manifest)) return true;
  if (UpdatePlan.empty()) {
    logLineAnsi("Nothing to update!");
    return true;
  }
  // The search starts before update, which ends it once the downloads are over.
  PeerSearch.begin(UpdatePlan);
  return update(manifest);
}
