#pragma once
// The share's HTTP server: "/GetFile" streams one shared file by digest and size, "/GetHashes" serves the
// manifest of every shared file. Both answer only the updater's own client.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/http_server.h"
#include "share/share.h"
#include "share/staging.h"

struct wMinisignSecretKey;

class wHttpShare::HttpServer : public wHttpServer {
public:
  explicit HttpServer(wHttpShare& owner) : share(owner) {}

  void onHttpClosed(wHttpServerConnection* connection) override;
  void onHttpConnected(wHttpServerConnection* connection) override;
  void onHttpRequest(wHttpServerHttpContext* context) override;
  void onHttpStopped() override;

  // The "/GetHashes" document: rebuilt only when the hasher published a new table (a scan that found a
  // change, at most a few times a second), never waited for (a request that comes while another
  // rebuilds gets the previous one).
  std::shared_ptr<const std::u16string> cachedManifest();

  wHttpShare& share;
  // A part being served that gains no byte for this long ends its response short: the download that
  // writes it has stopped, and the client goes to its next source.
  std::atomic<uint32_t> stallMilliseconds{10000};
  // With a key, "/GetHashes.minisig" serves a minisign signature of the "/GetHashes" document.
  std::shared_ptr<const wMinisignSecretKey> signingKey;

private:
  void onHttpRequest_GetFile(wHttpServerHttpContext* context);
  void onHttpRequest_GetHashes(wHttpServerHttpContext* context);
  void onHttpRequest_GetHashesSignature(wHttpServerHttpContext* context);
  // Whether the hasher's table covers the whole folder; if not, answers 503 with a Retry-After.
  bool isFilled(wHttpServerHttpContext* context);
  // The signature of the document being served, made anew only when the document changed.
  std::string manifestSignature();
  void onHttpRequest_GetStagedFile(wHttpServerHttpContext* context, const std::vector<uint8_t>& digest);
  void readFilePart(wHttpServerHttpContext* context);
  // The size up to which a part may be served now, or nothing when its response must end short.
  std::optional<uint64_t> grownTo(wHttpServerHttpContext* context, wGrowingFile& file) const;

  std::shared_ptr<const std::u16string> hashesCache_ = std::make_shared<const std::u16string>();
  std::mutex cacheCopyLock_;  // held only to copy or replace the handle above
  std::mutex cacheLock_;      // held while the document is rebuilt; only ever tried
  // The table the document was built from, held so that a later table can never take its address.
  std::shared_ptr<const void> builtFrom_;  // guarded by cacheCopyLock_

  struct SignedManifest {
    std::shared_ptr<const std::u16string> manifest;
    std::string signature;
  };
  std::mutex signatureLock_;
  SignedManifest signed_;
};
