#include "app/download.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <random>
#include <system_error>
#include <vector>

#include "app/apply_native.h"
#include "app/peer_search.h"
#include "app/round_robin.h"
#include "app/update_plan.h"
#include "app/update_request.h"
#include "http/http_client.h"
#include "http/status.h"
#include "json/json.h"
#include "support/files.h"
#include "support/format.h"
#include "support/logger.h"
#include "support/random.h"
#include "support/text.h"

namespace {

constexpr uint32_t kPeerConnectTimeout = 500;

using Clock = std::chrono::steady_clock;

// The time one attempt at a file of that size may take at the minimum rate.
Clock::duration attemptTime(uint64_t size, uint64_t bytesPerSecond) {
  const auto transfer = std::chrono::duration<double>(static_cast<double>(size) / static_cast<double>(bytesPerSecond));
  return TransferLimits.allowance + std::chrono::duration_cast<Clock::duration>(transfer);
}

Clock::time_point attemptDeadline(const DownloadJob& job, bool fromPeer) {
  if (!fromPeer) return Clock::now() + attemptTime(job.expected.size, TransferLimits.serverBytesPerSecond);
  return std::min(Clock::now() + attemptTime(job.expected.size, TransferLimits.peerBytesPerSecond), job.peersUntil);
}

std::u16string stagingFolder() { return joinPath(ModuleDirectory, u"_update"); }

void createStagingFolder() {
  const uint32_t error = createDirectories(stagingFolder());
  if (error == 0) {
    logLineAnsi("Created _update directory.");
  } else {
    logLineAnsi(fmt::format("Failed to create _update directory. (0x{:08X})", error));
  }
}

// The manifest's "urlPrefix", "/" when absent or empty.
std::u16string urlPrefixOf(const wJsonObject& manifest) {
  const std::u16string prefix = manifest.getString(u"urlPrefix");
  return prefix.empty() ? u"/" : prefix;
}

bool matches(const wHttpShare::FileInfo& file, const wHttpShare::FileInfo& expected) {
  return file.size == expected.size && file.hash == expected.hash;
}

void deleteFile(const std::u16string& path) {
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(path), ignored);
}

std::mt19937& randomGenerator() {
  static std::mt19937 generator(std::random_device{}());
  return generator;
}

// Removes a partial download that a share service may be serving at this moment. Windows keeps the name
// of a file deleted while open until its last handle closes, and the next attempt at the file could not
// create it meanwhile: there the file leaves its name by a rename first.
void discardPartial(const std::u16string& path) {
  if constexpr (kPathSeparator == u'\\') {
    const std::u16string aside = formatText(u"{}.{}.discarded", path, randomGenerator()());
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(path), std::filesystem::path(aside), error);
    if (!error) {
      deleteFile(aside);
      return;
    }
  }
  deleteFile(path);
}

// A download on its way to its staged name: written under its partial name beside it, hashed while its
// bytes arrive, flushed to the disk, and renamed to the staged name only once it verified. A staged
// file is therefore always whole and verified, whatever ends the run, and is never written again.
class wIncomingFile {
public:
  explicit wIncomingFile(std::u16string partialPath) : path_(std::move(partialPath)) {
    sha1Init(sha1_);
    // What an earlier run left under this name is not ours to continue, nor a link to write through.
    discardPartial(path_);
  }
  ~wIncomingFile() { discardPartial(path_); }
  wIncomingFile(const wIncomingFile&) = delete;
  wIncomingFile& operator=(const wIncomingFile&) = delete;

  void receiveInto(wHttpClient& client) {
    client.downloadPath = path_;
    // Peers may serve this file while it grows: only the bytes of the file itself may go into it.
    client.downloadStatus = 200;
    client.flushDownload = true;
    client.onFileWritten = [this](const uint8_t* data, size_t length) {
      sha1Update(sha1_, data, static_cast<uint32_t>(length));
      size_ += length;
    };
  }

  uint64_t size() const { return size_; }

  // The digest and size of what was written.
  wHttpShare::FileInfo received(const std::u16string& relativePath) {
    const Sha1Digest digest = sha1Final(sha1_);
    return {{digest.begin(), digest.end()}, relativePath, size_};
  }

  // Gives the file, flushed, its staged name; false when it cannot have it. The staging folder is
  // flushed once, before the apply phase: a name lost to a power cut before that is only fetched again.
  bool keepAs(const std::u16string& stagedPath) {
    const std::optional<uint64_t> written = fileSizeOf(path_);
    if (!written || *written != size_) return false;
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(path_), std::filesystem::path(stagedPath), error);
    return !error;
  }

private:
  std::u16string path_;
  Sha1Context sha1_;
  uint64_t size_ = 0;
};

// Whether a peer address text may be asked for the job's file.
bool isCandidate(const DownloadJob& job, const std::u16string& peer) {
  return !job.failedPeers.contains(peer) && !job.triedPeers.contains(peer);
}

// The peers that offered the file and have not failed nor been asked for it yet, each once, in the
// order they answered.
std::vector<std::u16string> candidatePeers(const DownloadJob& job) {
  std::vector<std::u16string> candidates;
  std::lock_guard lock(PeerOffers.lock);
  const auto offers = PeerOffers.byDigest.find(job.expected.hash);
  if (offers == PeerOffers.byDigest.end()) return candidates;
  for (const wSockaddrIn& peer : offers->second) {
    std::u16string text = formatIPv4(peer.address, peer.port);
    if (!isCandidate(job, text) || std::find(candidates.begin(), candidates.end(), text) != candidates.end()) {
      continue;
    }
    candidates.push_back(std::move(text));
  }
  return candidates;
}

// The offering peers in random order with a short connect time-out, for as long as the peers' share of
// time for this file lasts. A peer list is made for one file, so ending its walk early leaves nothing
// behind.
void downloadFromPeers(DownloadJob& job) {
  std::vector<std::u16string> candidates = candidatePeers(job);
  if (candidates.empty()) return;
  wRoundRobin peers;
  peers = std::move(candidates);
  job.connectTimeout = kPeerConnectTimeout;
  const Clock::duration budget =
      TransferLimits.peerAttempts * attemptTime(job.expected.size, TransferLimits.peerBytesPerSecond);
  job.peersUntil = Clock::now() + budget;
  peers.forEachFrom([&job](const std::u16string& peer) {
    if (Clock::now() >= job.peersUntil) return true;
    job.triedPeers.insert(peer);
    return downloadFrom(job, peer, true);
  });
}

// The random wait before a large file's server fetch: none below spreadFrom, else up to the time the
// file takes at spreadBytesPerSecond, capped by spreadMost.
std::chrono::milliseconds spreadDelay(uint64_t size) {
  if (size < SwarmTimings.spreadFrom || SwarmTimings.spreadBytesPerSecond == 0) return {};
  const uint64_t most = std::min<uint64_t>(static_cast<uint64_t>(SwarmTimings.spreadMost.count()),
                                           size / std::max<uint64_t>(SwarmTimings.spreadBytesPerSecond / 1000, 1));
  return std::chrono::milliseconds(uniformUpTo(randomGenerator(), static_cast<uint32_t>(most)));
}

// Before a large file is fetched from a server: after a random wait for the largest (cut short by an
// offer), asks for it alone, in case a peer has started staging it since the file was last asked for.
// True when a peer now offers it.
bool peerStartedIt(DownloadJob& job) {
  if (!PeerSearch.isOpen() || job.expected.size < SwarmTimings.askFirstFrom) return false;
  const auto offered = [&job] { return !candidatePeers(job).empty(); };
  return PeerSearch.waitForOffer(spreadDelay(job.expected.size), offered) ||
         PeerSearch.askFor(job.expected, SwarmTimings.askFirstWait, offered);
}

// The planned files in a random order, drawn per run: hosts that start together begin with different
// files and find, when they reach a file another has started, that host staging it. (A random rotation
// of the manifest's order would keep two hosts that drew near starting points on each other's heels for
// the whole run.)
std::vector<size_t> fetchOrder(size_t count) {
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  shuffleItems(order);
  return order;
}

// What the download phase took from peers and from servers, logged when the phase ends (how much the
// LAN spared the servers and their link).
class wBytesBySource {
public:
  void log() const { logFormat(u"Received {} B from peers and {} B from servers.", fromPeers_, fromServers_); }
  void add(const DownloadJob& job) {
    fromPeers_ += job.fromPeers;
    fromServers_ += job.fromServers;
  }

private:
  uint64_t fromPeers_ = 0, fromServers_ = 0;
};

// Peers first, with the latest offers, then the servers from the one that served last.
bool download(DownloadJob& job) {
  downloadFromPeers(job);
  if (job.success) return true;
  if (peerStartedIt(job)) {
    downloadFromPeers(job);
    if (job.success) return true;
  }
  job.connectTimeout = 0;
  DomainList.forEachFrom([&job](const std::u16string& domain) { return downloadFrom(job, domain, false); });
  return job.success;
}

}  // namespace

wTransferLimits TransferLimits;

std::u16string downloadUrl(const DownloadJob& job, const std::u16string& source, bool fromPeer) {
  std::u16string url = formatText(u"http://{}", source);
  if (fromPeer || FromHttpShare) {
    return url + formatText(u"/GetFile?hash={}&size={}", job.digestText, job.expected.size);
  }
  // The prefix is a path on the server: written without its leading "/", it would run into the host.
  if (!job.urlPrefix.starts_with(u'/')) url += u'/';
  url += job.urlPrefix;
  const std::u16string_view separator(&kPathSeparator, 1);
  for (const std::u16string_view component : split(job.expected.path, separator, false, true)) {
    if (!url.ends_with(u'/')) url += u'/';
    url += percentEncode(component);
  }
  return url;
}

bool downloadFrom(DownloadJob& job, const std::u16string& source, bool fromPeer) {
  createDirectories(absoluteParent(job.stagedPath));
  const std::u16string url = downloadUrl(job, source, fromPeer);
  logFormat(u"Downloading... {} ({}) ({} B)", url, job.expected.path, job.expected.size);

  wHttpClient client;
  wIncomingFile incoming(partialPath(job));
  incoming.receiveInto(client);
  client.userAgent = u"wHttpClient";
  if (job.connectTimeout != 0) client.connectTimeout = job.connectTimeout;
  // A body of any other size can never verify: it is not written, and none grows past this size.
  client.expectedBodySize = job.expected.size;
  client.deadline = attemptDeadline(job, fromPeer);
  client.request(url);
  (fromPeer ? job.fromPeers : job.fromServers) += incoming.size();

  if (client.statusCode == 200 && client.fileError == 0) {
    job.downloaded = incoming.received(job.expected.path);
    if (matches(job.downloaded, job.expected) && incoming.keepAs(job.stagedPath)) {
      job.success = true;
      return true;
    }
  }
  // The staging disk, not the source, is at fault: say so before the line every failed attempt logs.
  if (client.fileError != 0) logFormat(u"Failed to write. {} (0x{:08X})", job.stagedPath, client.fileError);
  if (client.deadlineReached) logFormat(u"Too slow, dropped. {}", source);
  // A stream that announced the file's size and ended before the file did sent no wrong byte: the
  // source's own staging of the file ended (failed, removed, or stopped growing).
  const bool endedShort = client.statusCode == 200 && client.fileError == 0 && !client.deadlineReached &&
                          client.contentEncoding == 0 && client.contentLength >= 0 &&
                          static_cast<uint64_t>(client.contentLength) == job.expected.size &&
                          incoming.size() < job.expected.size;
  if (endedShort) logFormat(u"Ended short. {} ({} B of {} B)", source, incoming.size(), job.expected.size);
  logFormat(u"HTTP ({} {}) ({})", client.statusCode, statusName(client.statusCode), u"Incorrect");
  if (fromPeer && !endedShort) job.failedPeers.insert(source);
  return false;
}

std::u16string partialPath(const DownloadJob& job) {
  return joinPath(stagingFolder(), formatText(u"{}.{}.part", job.digestText, job.expected.size));
}

bool downloadUpdate(const wJsonObject& manifest) {
  // Downloads, the journal and the swap all go through "_update": a link there would lead them outside.
  if (pathStatus(u"_update").link) {
    logFormat(u"Refused a staging folder that is a link. {}", stagingFolder());
    return false;
  }
  createStagingFolder();
  const std::u16string urlPrefix = urlPrefixOf(manifest);
  FailedPeers failedPeers;
  wBytesBySource bytes;
  for (const size_t index : fetchOrder(UpdatePlan.size())) {
    const wHttpShare::FileInfo& expected = UpdatePlan[index];
    const std::u16string digestText = toHex(expected.hash);
    const std::u16string stagedPath = joinPath(stagingFolder(), digestText);
    if (matches(wHttpShare::fileInfoOf(stagedPath), expected)) {
      PeerSearch.fetched(index);
      continue;
    }
    // A staged file that does not verify is of no use and must not be taken for a verified one.
    deleteFile(stagedPath);
    DownloadJob job{.stagedPath = stagedPath,
                    .digestText = digestText,
                    .expected = expected,
                    .urlPrefix = urlPrefix,
                    .failedPeers = failedPeers};
    const bool downloaded = download(job);
    if (downloaded) PeerSearch.fetched(index);
    bytes.add(job);
    if (!downloaded) {
      logFormat(u"Failed to download. {}", digestText);
      bytes.log();
      return false;
    }
  }
  bytes.log();
  return true;
}
