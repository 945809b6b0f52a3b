#include "app/download.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "app/round_robin.h"
#include "app/update_plan.h"
#include "app/update_request.h"
#include "http/http_client.h"
#include "http/status.h"
#include "json/json.h"
#include "support/files.h"
#include "support/format.h"
#include "support/logger.h"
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

// The peers that offered the file and have not failed yet, each once, in the order they answered.
std::vector<std::u16string> candidatePeers(const DownloadJob& job) {
  std::vector<std::u16string> candidates;
  std::lock_guard lock(PeerOffers.lock);
  const auto offers = PeerOffers.byDigest.find(job.expected.hash);
  if (offers == PeerOffers.byDigest.end()) return candidates;
  for (const wSockaddrIn& peer : offers->second) {
    std::u16string text = formatIPv4(peer.address, peer.port);
    if (job.failedPeers.contains(text) || std::find(candidates.begin(), candidates.end(), text) != candidates.end()) {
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
    return downloadFrom(job, peer, true);
  });
}

// Peers first, then the servers from the one that served last.
bool download(DownloadJob& job) {
  downloadFromPeers(job);
  if (job.success) return true;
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
  client.downloadPath = job.stagedPath;
  client.userAgent = u"wHttpClient";
  if (job.connectTimeout != 0) client.connectTimeout = job.connectTimeout;
  // A body of any other size can never verify: it is not written, and none grows past this size.
  client.expectedBodySize = job.expected.size;
  client.deadline = attemptDeadline(job, fromPeer);
  client.request(url);

  if (client.statusCode == 200) {
    job.downloaded = wHttpShare::fileInfoOf(job.stagedPath);
    if (matches(job.downloaded, job.expected)) {
      job.success = true;
      return true;
    }
  }
  deleteFile(job.stagedPath);
  // The staging disk, not the source, is at fault: say so before the line every failed attempt logs.
  if (client.fileError != 0) logFormat(u"Failed to write. {} (0x{:08X})", job.stagedPath, client.fileError);
  if (client.deadlineReached) logFormat(u"Too slow, dropped. {}", source);
  logFormat(u"HTTP ({} {}) ({})", client.statusCode, statusName(client.statusCode), u"Incorrect");
  if (fromPeer) job.failedPeers.insert(source);
  return false;
}

bool downloadUpdate(const wJsonObject& manifest) {
  createStagingFolder();
  const std::u16string urlPrefix = urlPrefixOf(manifest);
  FailedPeers failedPeers;
  for (const wHttpShare::FileInfo& expected : UpdatePlan) {
    const std::u16string digestText = toHex(expected.hash);
    const std::u16string stagedPath = joinPath(stagingFolder(), digestText);
    if (matches(wHttpShare::fileInfoOf(stagedPath), expected)) continue;
    DownloadJob job{.stagedPath = stagedPath,
                    .digestText = digestText,
                    .expected = expected,
                    .urlPrefix = urlPrefix,
                    .failedPeers = failedPeers};
    if (!download(job)) {
      logFormat(u"Failed to download. {}", digestText);
      return false;
    }
  }
  return true;
}
