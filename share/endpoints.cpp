#include "share/endpoints.h"

#include <algorithm>
#include <ctime>

#include "share/beneath.h"
#include "share/hasher.h"
#include "share/manifest.h"
#include "sign/minisign.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/text.h"

namespace {

constexpr uint32_t kPartSize = 65536;
// What a 503 asks an updater to wait before it asks again while the first scan reads the folder.
constexpr uint32_t kRetryAfterSeconds = 5;

// After the first part, the rest of the file goes out as one send from the file, which the system
// carries out in as few calls as the socket's buffer allows, rather than one round through the engine
// per part.
constexpr uint64_t kFileSendLimit = uint64_t{1} << 24;

uint32_t fileSendSize(uint64_t sent, uint64_t size) {
  return static_cast<uint32_t>(std::min(size - sent, kFileSendLimit));
}

// A response that cannot go on: before its head, a 500; after it, the connection closes, so that the
// client sees a body shorter than announced rather than the next response's bytes.
void endShort(wHttpServerHttpContext* context) {
  context->status = 500;
  context->connection->close();
}

bool fromOurClient(const wHttpServerHttpContext* context) {
  return context->getRequestHeader(u"User-Agent") == u"wHttpClient";
}

std::u16string remoteText(const wHttpServerConnection* connection) {
  return formatIPv4(connection->remoteAddress().address, connection->remoteAddress().port);
}

}  // namespace

void wHttpShare::HttpServer::onHttpClosed(wHttpServerConnection* connection) {
  share.log(u"[wHttpShare] Closed. {}", remoteText(connection));
}

void wHttpShare::HttpServer::onHttpConnected(wHttpServerConnection* connection) {
  share.log(u"[wHttpShare] Connected. {}", remoteText(connection));
}

void wHttpShare::HttpServer::onHttpStopped() {
  share.log(u"[wHttpShare] Closed(TCP). {}", formatIPv4(address(), networkOrder(port())));
}

void wHttpShare::HttpServer::onHttpRequest(wHttpServerHttpContext* context) {
  if (context->bytesSent == 0) {
    share.log(u"[wHttpShare] Requested. {} {} {}", remoteText(context->connection), context->method, context->target);
  }
  if (context->path == u"/GetFile") return onHttpRequest_GetFile(context);
  if (context->path == u"/GetHashes") return onHttpRequest_GetHashes(context);
  if (context->path == u"/GetHashes.minisig" && signingKey) return onHttpRequest_GetHashesSignature(context);
  if (!share.onHttpRequest(context)) context->status = 404;
}

// Only a file of the hasher's table is ever opened, by its recorded path beneath the folder, and it is
// served only while it is still the file that was hashed: same volume and file number, same size and
// modification time.
void wHttpShare::HttpServer::onHttpRequest_GetFile(wHttpServerHttpContext* context) {
  if (context->bytesSent != 0) return readFilePart(context);
  if (!fromOurClient(context)) return void(context->status = 401);
  if (context->method != u"GET") return void(context->status = 405);
  const auto hash = context->query.find(u"hash");
  if (hash == context->query.end() || !share.hasher) return void(context->status = 400);
  const std::vector<uint8_t> digest = fromHex(hash->second);
  const auto byDigest = share.hasher->digestSnapshot();
  const auto found = byDigest->find(digest);
  if (found == byDigest->end() || found->second.empty()) return onHttpRequest_GetStagedFile(context, digest);
  const wHasher::Record record = found->second.front();
  const auto size = context->query.find(u"size");
  if (size == context->query.end()) return void(context->status = 400);
  if (static_cast<uint64_t>(parseInteger(size->second, kAutomaticBase)) != record->size) {
    return void(context->status = 404);
  }
  auto file = std::make_unique<wBeneathFile>();
  if (file->openBeneath(ModuleDirectory, record->path) != 0) return void(context->status = 500);
  if (file->identity() != record->identity) return void(context->status = 404);
  context->responseHeaders[u"Content-Length"] = formatText(u"{}", record->size);
  context->bodySource = std::move(file);
  readFilePart(context);
}

// A file the updater stages is served as its listing found it: a verified one like a held file of that
// listed size and time; a part from its announced size, while it grows. A part renamed to its verified
// name between the listing and the open is the same file under that name.
void wHttpShare::HttpServer::onHttpRequest_GetStagedFile(wHttpServerHttpContext* context,
                                                         const std::vector<uint8_t>& digest) {
  const std::optional<wStagedFile> staged = share.hasher->findStaged(digest);
  if (!staged) return void(context->status = 404);
  const auto size = context->query.find(u"size");
  if (size == context->query.end()) return void(context->status = 400);
  if (static_cast<uint64_t>(parseInteger(size->second, kAutomaticBase)) != staged->size) {
    return void(context->status = 404);
  }
  auto file = std::make_unique<wGrowingFile>();
  uint32_t error = file->openStaged(ModuleDirectory, staged->name, staged->size);
  if (error == kErrorFileNotFound && staged->inProgress) {
    error = file->openStaged(ModuleDirectory, toHex(digest), staged->size);
  }
  if (error == kErrorFileNotFound) return void(context->status = 404);
  if (error != 0) return void(context->status = 500);
  const wFileIdentity& opened = file->identity();
  if (staged->inProgress ? opened.size > staged->size
                         : opened.size != staged->size || opened.lastWriteTime != staged->lastWriteTime) {
    return void(context->status = 404);
  }
  context->responseHeaders[u"Content-Length"] = formatText(u"{}", staged->size);
  context->bodySource = std::move(file);
  readFilePart(context);
}

// A part ends short when it is deleted (its download failed), shrinks, grows past its announced size
// or gains nothing for stallMilliseconds. Its renaming to the verified name changes nothing here.
std::optional<uint64_t> wHttpShare::HttpServer::grownTo(wHttpServerHttpContext* context, wGrowingFile& file) const {
  if (file.isDeleted()) return std::nullopt;
  const uint64_t size = file.size();
  if (size == kUnknownSize || size < file.lastSize || size > file.announced()) return std::nullopt;
  const uint64_t now = counterMilliseconds();
  if (size > file.lastSize) {
    file.lastSize = size;
    file.grewAt = now;
  }
  if (size <= context->bytesSent && now - file.grewAt >= stallMilliseconds) return std::nullopt;
  return size;
}

// The first part goes out as bytes with the response head; the later ones are sent from the file by
// the system. A part that cannot be read whole (the file shrank or failed while it was sent) ends the
// connection, so the client sees a body shorter than announced rather than the next response's bytes.
void wHttpShare::HttpServer::readFilePart(wHttpServerHttpContext* context) {
  const uint64_t size = static_cast<uint64_t>(parseInteger(context->responseHeaders[u"Content-Length"]));
  if (context->bytesSent >= size) return;
  uint64_t ready = size;
  if (auto* growing = dynamic_cast<wGrowingFile*>(context->bodySource.get())) {
    const std::optional<uint64_t> grown = grownTo(context, *growing);
    if (!grown) return endShort(context);
    if (*grown <= context->bytesSent) return void(context->waitingForBody = true);
    ready = *grown;
  }
  const uint64_t wanted = std::min<uint64_t>(kPartSize, ready - context->bytesSent);
  if (context->responseStarted) return void(context->fileChunk = fileSendSize(context->bytesSent, ready));
  wByteBuffer& body = context->responseBody;
  if (body.capacity < kPartSize) body.grow(kPartSize - body.capacity);
  body.size = body.cursor = 0;
  const wTransferResult read =
      context->bodySource->transfer(kTransferRead, context->bytesSent, body.data, static_cast<uint32_t>(wanted));
  if (read.error != 0 || read.transferred != wanted) return endShort(context);
  body.size = read.transferred;
}

void wHttpShare::HttpServer::onHttpRequest_GetHashes(wHttpServerHttpContext* context) {
  if (context->bytesSent != 0) return;
  share.log(u"[wHttpShare] Requested. {} {} {}", remoteText(context->connection), context->method, context->target);
  if (!fromOurClient(context)) return void(context->status = 401);
  if (context->method != u"GET") return void(context->status = 405);
  if (!isFilled(context)) return;
  context->setJsonBody(*cachedManifest());
}

// Until the first scan has read the whole folder, a manifest would list only part of it (an updater
// would take an empty one for a release without files): the updater is sent to its next server.
bool wHttpShare::HttpServer::isFilled(wHttpServerHttpContext* context) {
  if (share.hasher && share.hasher->filled) return true;
  context->status = 503;
  context->responseHeaders[u"Retry-After"] = formatText(u"{}", kRetryAfterSeconds);
  return false;
}

void wHttpShare::HttpServer::onHttpRequest_GetHashesSignature(wHttpServerHttpContext* context) {
  if (context->bytesSent != 0) return;
  if (!fromOurClient(context)) return void(context->status = 401);
  if (context->method != u"GET") return void(context->status = 405);
  if (!isFilled(context)) return;
  const std::string signature = manifestSignature();
  context->responseBody.size = context->responseBody.cursor = 0;
  context->responseBody.append(signature.data(), signature.size());
  context->responseHeaders[u"Content-Type"] = u"text/plain";
}

std::string wHttpShare::HttpServer::manifestSignature() {
  const std::shared_ptr<const std::u16string> manifest = cachedManifest();
  std::lock_guard guard(signatureLock_);
  if (!signed_.manifest || *signed_.manifest != *manifest) {
    const std::string bytes = toUtf8(*manifest);  // as the "/GetHashes" body carries it
    const std::span<const uint8_t> served(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    signed_ = {manifest, signFile(served, *signingKey, static_cast<uint64_t>(std::time(nullptr)), "GetHashes")};
  }
  return signed_.signature;
}

std::shared_ptr<const std::u16string> wHttpShare::HttpServer::cachedManifest() {
  const auto current = [this] {
    std::lock_guard guard(cacheCopyLock_);
    return hashesCache_;
  };
  if (!share.hasher) return current();
  const std::shared_ptr<const wHasher::PathTable> table = share.hasher->pathSnapshot();
  {
    std::lock_guard guard(cacheCopyLock_);
    if (builtFrom_ == table) return hashesCache_;
  }
  std::unique_lock rebuilding(cacheLock_, std::try_to_lock);
  if (!rebuilding.owns_lock()) return current();
  try {
    auto document = std::make_shared<const std::u16string>(buildManifest(*share.hasher, true));
    std::lock_guard guard(cacheCopyLock_);
    hashesCache_ = std::move(document);
  } catch (...) {
    // A failed rebuild leaves the previous document in service.
  }
  std::lock_guard guard(cacheCopyLock_);
  builtFrom_ = table;
  return hashesCache_;
}
