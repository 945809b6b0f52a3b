#include "http/http_client.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "http/client_socket.h"
#include "http/http_date.h"
#include "http/url.h"
#include "net/dns.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/format.h"
#include "support/text.h"

namespace {

// The whole response header block must fit into this many bytes.
constexpr size_t kHeaderBlockLimit = 4096;
// Once the header block is parsed the body is read in larger blocks: one call per 4 KiB costs a
// large share of a loopback transfer's time.
constexpr size_t kBodyBlockSize = 256 * 1024;
// A download that will be flushed has its bytes sent on to the disk every this many bytes, so that the
// disk writes while the rest arrives.
constexpr uint64_t kWriteBackInterval = 4 << 20;
constexpr size_t kInflateWindowSize = 4096;
constexpr uint64_t kProgressInterval = 100;
// A chain of redirects longer than this ends with the last redirect's status, so two servers that
// point at each other cannot keep the updater busy for ever.
constexpr int kMaxRedirects = 10;
// The body reserved in advance is capped: Content-Length is the server's claim, and a huge one must
// not make the updater allocate (or fail to allocate) memory the body never fills.
constexpr int64_t kMaxBodyReserve = 4 * 1024 * 1024;
// Window bits for inflateInit2: a 32 KiB window, gzip header and trailer only.
constexpr int kGzipWindowBits = 31;
constexpr uint32_t kIdentityEncoding = 0;
constexpr uint32_t kGzipEncoding = 2;

uint64_t nowMilliseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string_view asChars(const uint8_t* data, size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

bool anyNonEmpty(const std::vector<std::u16string>* values) {
  return values && std::any_of(values->begin(), values->end(), [](const auto& value) { return !value.empty(); });
}

// The error code of a write that failed, 0 when every byte was written.
uint32_t writeAll(wFile& file, const uint8_t* data, size_t length) {
  while (length > 0) {
    const auto chunk = static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX));
    const wTransferResult result = file.transfer(kTransferWrite, kCurrentPosition, const_cast<uint8_t*>(data), chunk);
    if (result.error != 0) return result.error;
    if (result.transferred == 0) return kErrorUnidentified;
    data += result.transferred;
    length -= result.transferred;
  }
  return 0;
}

std::u16string parentFolder(std::u16string_view path) {
  const size_t separator = path.find_last_of(kPathSeparator == u'\\' ? u"\\/" : u"/");
  return std::u16string(separator == path.npos ? std::u16string_view() : path.substr(0, separator));
}

}  // namespace

struct wHttpClient::Decompressor {
  z_stream stream{};
  std::array<uint8_t, kInflateWindowSize> window{};

  Decompressor() {
    if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) std::terminate();
  }
  ~Decompressor() { inflateEnd(&stream); }

  // Every exchange decodes its own gzip stream, also the one after a gzip-encoded redirect.
  void reset() { inflateReset(&stream); }

  // Appends what the bytes decode to, at most `room` bytes. Runs until zlib holds nothing back: a window
  // that comes back full may hide more output even when the input is used up. False on corrupt data
  // and on output beyond the room.
  bool decode(const uint8_t* data, size_t length, std::vector<uint8_t>& output, uint64_t room) {
    stream.next_in = const_cast<uint8_t*>(data);
    stream.avail_in = static_cast<uInt>(length);
    for (;;) {
      stream.next_out = window.data();
      stream.avail_out = static_cast<uInt>(window.size());
      const int result = inflate(&stream, Z_NO_FLUSH);
      const auto produced = static_cast<size_t>(stream.next_out - window.data());
      if (produced > room) return false;
      room -= produced;
      output.insert(output.end(), window.data(), stream.next_out);
      // Z_BUF_ERROR: no input left and nothing pending, which is not a failure.
      if (result == Z_STREAM_END || result == Z_BUF_ERROR) return true;
      if (result != Z_OK) return false;
      if (stream.avail_in == 0 && stream.avail_out != 0) return true;
    }
  }
};

// One request and its response on one connection.
struct wHttpClient::Exchange {
  wHttpClient& client;
  const wUrl& url;
  int redirectsSoFar;
  wClientSocket socket;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kHeaderBlockLimit);
  size_t held = 0;
  bool inBody = false;
  uint64_t bodyBytes = 0;  // decoded body bytes taken so far
  uint64_t unflushedBytes = 0;  // written to the file since the last write-back was started
  wFile file;

  void run(const wSockaddrIn& address) {
    if (!socket.open() || !socket.connect(address, client.boundedWait(client.connectTimeout))) return;
    if (!sendRequest()) return;
    receive();
    if (file.isOpen()) {
      if (const auto modified = parseHttpDate(client.header(u"Last-Modified"))) setLastWriteTime(file, *modified);
      if (client.flushDownload && client.fileError == 0) client.fileError = file.flush();
      file.close();
    }
    if (client.progress) client.progress(client.receivedBytes, client.contentLength);
  }

  std::u16string headerBlock() const {
    const std::u16string_view method =
        !client.method.empty() ? std::u16string_view(client.method) : client.requestBody.empty() ? u"GET" : u"POST";
    std::u16string block = formatText(u"{} {} HTTP/1.1\r\n", method, url.pathAndQuery);
    block += formatText(u"Host: {}\r\n", url.host);
    block += u"Accept-Encoding: gzip\r\n";
    block += u"Connection: close\r\n";
    if (!client.downloadPath.empty()) {
      // A time past the year 9999 has no HTTP-date: no condition rather than a malformed one.
      const auto modified = lastWriteTime(client.downloadPath);
      const std::u16string date = modified ? formatHttpDate(*modified) : std::u16string();
      if (parseHttpDate(date)) block += formatText(u"If-Modified-Since: {}\r\n", date);
    }
    if (!client.userAgent.empty()) block += formatText(u"User-Agent: {}\r\n", client.userAgent);
    if (!client.requestBody.empty()) {
      block += formatText(u"Content-Length: {}\r\n", client.requestBody.size());
      block += formatText(u"Content-Type: {}\r\n", client.contentType);
    }
    for (const auto& [name, value] : client.extraHeaders) block += formatText(u"{}: {}\r\n", name, value);
    block += u"\r\n";
    return block;
  }

  bool sendRequest() {
    const std::string block = toUtf8(headerBlock());
    if (socket.send(block.data(), block.size()) == wClientSocket::Outcome::failed) return false;
    return client.requestBody.empty() ||
           socket.send(client.requestBody.data(), client.requestBody.size()) != wClientSocket::Outcome::failed;
  }

  // Runs until the server closes, the time-out strikes or the response turns out unusable.
  void receive() {
    for (;;) {
      if (held == buffer.size() || client.boundedWait(1) == 0) return;
      const auto [outcome, length] = socket.receive(buffer.data() + held, buffer.size() - held);
      if (outcome == wClientSocket::Outcome::failed) return;
      if (outcome == wClientSocket::Outcome::wouldBlock) {
        if (!waitForData()) return;
        continue;
      }
      if (length == 0) return;
      held += length;
      if (!consume()) return;
    }
  }

  bool waitForData() {
    if (inBody && client.progress) {
      const uint64_t now = nowMilliseconds();
      if (client.lastProgressTime_ == 0 || now - client.lastProgressTime_ >= kProgressInterval) {
        client.lastProgressTime_ = now;
        if (!client.progress(client.receivedBytes, client.contentLength)) return false;
      }
    }
    const uint32_t timeout = client.boundedWait(client.receiveTimeout);
    return timeout != 0 && socket.waitReadable(timeout);
  }

  bool consume() {
    if (!inBody) {
      const int64_t headerLength = parseHeaderBlock();
      if (headerLength <= 0) return headerLength == 0;
      drop(static_cast<size_t>(headerLength));
      inBody = true;
      if (!startBody()) return false;
    }
    if (held == 0) return true;
    const int64_t taken = handleBody(buffer.data(), held);
    if (taken < 0) return false;
    drop(static_cast<size_t>(taken));
    return true;
  }

  void drop(size_t length) {
    std::memmove(buffer.data(), buffer.data() + length, held - length);
    held -= length;
  }

  // Header block parsing: 0 while the block is incomplete, -1 when it is unusable, else its length.
  int64_t parseHeaderBlock() {
    const size_t end = asChars(buffer.data(), held).find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    const size_t length = end + 4;
    const std::u16string block = fromAnsi(asChars(buffer.data(), length));
    const auto lines = split(block, u"\r\n", true, true);
    if (lines.empty()) return -1;
    const auto statusLine = split(lines[0], u" ", true, true, 3);
    if (statusLine.size() < 2 || !startsWithIgnoreCase(statusLine[0], u"HTTP/")) return -1;
    for (size_t i = 1; i < lines.size(); ++i) {
      const size_t colon = lines[i].find(u':');
      if (colon == std::u16string_view::npos) return -1;
      client.responseHeaders[std::u16string(trim(lines[i].substr(0, colon)))].emplace_back(
          trim(lines[i].substr(colon + 1)));
    }
    // A status that does not fit the status field would wrap (4294967496 into 200): no response instead.
    const auto status = parseUnsigned32(statusLine[1], kAutomaticBase);
    if (!status || !readContentLength() || !readEncodings()) return -1;
    client.statusCode = *status;
    if (statusLine.size() > 2) client.reasonPhrase = statusLine[2];
    return static_cast<int64_t>(length);
  }

  bool readContentLength() {
    const auto found = client.responseHeaders.find(std::u16string_view(u"Content-Length"));
    if (found == client.responseHeaders.end()) return true;
    const std::u16string& text = found->second.front();
    const int64_t length = parseInteger(text, kAutomaticBase);
    if (formatText(u"{}", length) != text) return false;
    client.contentLength = length;
    if (length >= 1 && client.downloadPath.empty()) {
      client.responseBody.reserve(static_cast<size_t>(std::min(length, kMaxBodyReserve)));
    }
    return true;
  }

  bool readEncodings() {
    const std::u16string encoding = client.header(u"Content-Encoding");
    if (equalsIgnoreCase(encoding, u"gzip")) {
      client.contentEncoding = kGzipEncoding;
    } else if (!encoding.empty()) {
      return false;
    }
    // Chunked (or any other transfer coding) bodies are not understood.
    const auto transfer = client.responseHeaders.find(std::u16string_view(u"Transfer-Encoding"));
    return transfer == client.responseHeaders.end() || !anyNonEmpty(&transfer->second);
  }

  // The file at the download path is replaced by any response, whatever its status (an empty body
  // gives an empty file), except a 304 and a redirect that will be followed: the next request sends
  // the file's time, which must still be that of the file as it was.
  bool startBody() {
    buffer.resize(kBodyBlockSize);
    if (announcesAnotherSize()) return false;
    if (client.downloadPath.empty() || client.statusCode == 304 || client.redirectTarget(redirectsSoFar)) {
      return true;
    }
    if (client.downloadStatus && client.statusCode != *client.downloadStatus) return false;
    createDirectories(parentFolder(client.downloadPath));
    client.fileError = file.open(client.downloadPath, false, true, true, false, false, kCreateAlways, 0);
    return client.fileError == 0;
  }

  // A file that cannot take the body ends the exchange; the caller learns why from fileError.
  bool write(const uint8_t* data, size_t length) {
    client.fileError = writeAll(file, data, length);
    if (client.fileError != 0) return false;
    if (client.onFileWritten) client.onFileWritten(data, length);
    unflushedBytes += length;
    if (client.flushDownload && unflushedBytes >= kWriteBackInterval) {
      startWriteBack(file);
      unflushedBytes = 0;
    }
    return true;
  }

  bool announcesAnotherSize() const {
    return client.expectedBodySize && client.contentEncoding == kIdentityEncoding && client.contentLength >= 0 &&
           static_cast<uint64_t>(client.contentLength) != *client.expectedBodySize;
  }

  // How many more decoded body bytes may be taken.
  uint64_t bodyRoom() const {
    return client.expectedBodySize ? *client.expectedBodySize - bodyBytes : UINT64_MAX;
  }

  // Takes what belongs to the body (no more than Content-Length) and returns its count, or -1.
  int64_t handleBody(const uint8_t* data, size_t length) {
    if (client.contentLength >= 0) {
      const auto missing = static_cast<uint64_t>(client.contentLength) - client.receivedBytes;
      length = static_cast<size_t>(std::min<uint64_t>(length, missing));
    }
    client.receivedBytes += length;
    if (client.contentEncoding == kIdentityEncoding) {
      if (length > bodyRoom()) return -1;
      bodyBytes += length;
      if (file.isOpen()) {
        if (!write(data, length)) return -1;
      } else {
        client.responseBody.insert(client.responseBody.end(), data, data + length);
      }
      return static_cast<int64_t>(length);
    }
    const size_t before = client.responseBody.size();
    if (!client.decompressor_->decode(data, length, client.responseBody, bodyRoom())) return -1;
    bodyBytes += client.responseBody.size() - before;
    if (file.isOpen()) {
      if (!write(client.responseBody.data(), client.responseBody.size())) return -1;
      client.responseBody.clear();
    }
    return static_cast<int64_t>(length);
  }
};

wHttpClient::wHttpClient() : decompressor_(std::make_unique<Decompressor>()) {}

wHttpClient::~wHttpClient() = default;

std::u16string wHttpClient::header(std::u16string_view name) const {
  const auto found = responseHeaders.find(name);
  return found == responseHeaders.end() || found->second.empty() ? std::u16string() : found->second.front();
}

void wHttpClient::request(std::u16string_view url) {
  deadlineReached = false;
  std::u16string target(url);
  for (int redirects = 0;; ++redirects) {
    exchange(target, redirects);
    const auto next = redirectTarget(redirects);
    if (!next) return;
    // A redirect is followed with a plain GET; user agent, extra headers, download path and
    // time-outs stay.
    requestBody.clear();
    contentType.clear();
    method.clear();
    target = *next;
  }
}

void wHttpClient::resetResponse() {
  fileError = 0;
  responseBody.clear();
  contentEncoding = kIdentityEncoding;
  contentLength = -1;
  receivedBytes = 0;
  responseHeaders.clear();
  receiveTimeout = initialReceiveTimeout;
  statusCode = 0;
  reasonPhrase.clear();
  decompressor_->reset();
}

void wHttpClient::exchange(std::u16string_view target, int redirectsSoFar) {
  resetResponse();
  const auto url = parseUrl(target);
  if (!url) return;
  const wDns resolved = wDns::query(url->host, url->port);
  if (resolved.error != 0 || resolved.addresses.empty()) return;
  wSockaddrIn address;
  std::memcpy(static_cast<void*>(&address), &resolved.addresses.front(), sizeof address);
  address.port = networkOrder(url->port);
  Exchange{*this, *url, redirectsSoFar}.run(address);
}

uint32_t wHttpClient::boundedWait(uint32_t timeout) {
  if (!deadline) return timeout;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) {
    deadlineReached = true;
    return 0;
  }
  return static_cast<uint32_t>(std::min<int64_t>(left, timeout));
}

std::optional<std::u16string> wHttpClient::redirectTarget(int redirectsSoFar) const {
  if (!followRedirects || (statusCode != 301 && statusCode != 302) || redirectsSoFar >= kMaxRedirects) {
    return std::nullopt;
  }
  std::u16string location = header(u"location");
  if (location.size() < 7 || !startsWithIgnoreCase(location, u"http://")) return std::nullopt;
  return location;
}
