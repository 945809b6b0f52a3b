#pragma once
// The download phase of an update: every file of UpdatePlan brought into the staging folder "_update",
// named by its digest and verified by size and SHA-1, before anything on the machine changes. Each file
// comes from the peers that offered it first, then from the update servers.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "share/share.h"

class wJsonObject;

// Peer address texts ("a.b.c.d:port") that gave a wrong answer once; no file of the same update is
// asked of them again.
using FailedPeers = std::set<std::u16string>;

// How long sources may take. One attempt at a file of n bytes ends after allowance + n ÷ the source's
// minimum rate, so a source that trickles bytes is dropped and the next one tried. The peers of one file
// share peerAttempts times a peer attempt's time; the servers are asked once it is spent.
struct wTransferLimits {
  std::chrono::milliseconds allowance{10000};
  uint64_t peerBytesPerSecond = 128 * 1024;
  uint64_t serverBytesPerSecond = 8 * 1024;
  uint32_t peerAttempts = 2;
};
extern wTransferLimits TransferLimits;

// What every attempt at one planned file shares.
struct DownloadJob {
  const std::u16string& stagedPath;
  const std::u16string& digestText;
  const wHttpShare::FileInfo& expected;
  const std::u16string& urlPrefix;
  uint32_t connectTimeout = 0;  // 0: the client's default
  wHttpShare::FileInfo downloaded;  // the last file received with status 200
  bool success = false;
  FailedPeers& failedPeers;
  // Peers asked for this file: each once, also one whose stream ended short (its staging failed or was
  // removed), which stays a source for the other files.
  std::set<std::u16string> triedPeers;
  std::chrono::steady_clock::time_point peersUntil{};  // when the time for this file's peers is spent
  uint64_t fromPeers = 0, fromServers = 0;  // body bytes received by every attempt, verified or not
};

// Stages every planned file, then logs how many bytes came from peers and from servers. False, after
// "Failed to download. {}", when one of them could not be fetched from any source: the update must then
// end without any action.
bool downloadUpdate(const wJsonObject& manifest);

// One attempt at the job's file from a peer address text or a domain; true once it is staged and
// verified. It is written as partialPath(job) meanwhile, which peers may serve while it grows. A failed
// or wrong file is deleted, and a failing peer joins the failed peers, except one whose stream only
// ended short.
bool downloadFrom(DownloadJob& job, const std::u16string& source, bool fromPeer);

// "_update/<DIGEST>.<SIZE>.part" beneath the program folder: where a download of the job's file goes
// until it verifies.
std::u16string partialPath(const DownloadJob& job);

// The URL of the job's file at a source: "/GetFile" for peers and share servers, else the URL prefix
// followed by the percent-encoded components of the relative path.
std::u16string downloadUrl(const DownloadJob& job, const std::u16string& source, bool fromPeer);
