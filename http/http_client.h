#pragma once
// wHttpClient: one blocking HTTP/1.1 exchange (following plain-http redirects) on its own connection.
// Created per request, configured, used once, destroyed. It logs nothing: the caller reads statusCode
// (0 when no status line arrived), the headers and the body (or the file at downloadPath).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/url.h"

class wHttpClient {
public:
  wHttpClient();
  ~wHttpClient();
  wHttpClient(const wHttpClient&) = delete;
  wHttpClient& operator=(const wHttpClient&) = delete;

  // GET (or POST when requestBody is set) the URL; the outcome is in the response fields.
  void request(std::u16string_view url);
  // First value of a response header (case-insensitive name), or empty.
  std::u16string header(std::u16string_view name) const;

  // Request settings.
  bool followRedirects = true;
  std::u16string downloadPath;
  // Sees every block of the body as it is written to the file at downloadPath, in order (a digest of
  // the file can so be taken while it arrives, instead of by reading it again).
  std::function<void(const uint8_t* data, size_t length)> onFileWritten;
  // Flushes the file at downloadPath to the disk before it is closed; a failure is a fileError.
  bool flushDownload = false;
  // When set, only the body of a response with this status goes to the file at downloadPath: the
  // exchange ends at the head of any other (but a 304 or a redirect that is followed), creating no file.
  std::optional<uint32_t> downloadStatus;
  std::function<bool(uint64_t received, int64_t total)> progress;
  uint32_t connectTimeout = 5000;
  std::vector<uint8_t> requestBody;
  std::u16string contentType;
  std::map<std::u16string, std::u16string> extraHeaders;
  std::u16string method;
  std::u16string userAgent;
  // The receive time-out every exchange starts with.
  uint32_t initialReceiveTimeout = 10000;
  // When set, the only body of use has exactly this many (decoded) bytes: a body announced with another
  // Content-Length is not taken at all, and the receive ends before the body would grow past this size,
  // whatever the server announced or sends.
  std::optional<uint64_t> expectedBodySize;
  // When set, the request ends at this time whatever the time-outs allow: connecting, every redirect
  // and the whole body must be done by then, so a source that trickles bytes cannot hold the caller.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Response of the last exchange.
  std::vector<uint8_t> responseBody;
  uint32_t contentEncoding = 0;  // 0 identity, 2 gzip
  int64_t contentLength = -1;
  uint64_t receivedBytes = 0;
  std::map<std::u16string, std::vector<std::u16string>, wCaseInsensitiveLess> responseHeaders;
  uint32_t receiveTimeout = 10000;
  uint32_t statusCode = 0;
  std::u16string reasonPhrase;
  // The error code of the failure to create or write the file at downloadPath (a full disk: 112), 0
  // when there was none.
  uint32_t fileError = 0;
  // Set when the deadline ended the request.
  bool deadlineReached = false;

private:
  struct Exchange;
  struct Decompressor;
  void resetResponse();
  void exchange(std::u16string_view target, int redirectsSoFar);
  // The location to follow after the last response, when it is a redirect that is followed.
  std::optional<std::u16string> redirectTarget(int redirectsSoFar) const;
  // The time-out cut to what is left before the deadline; 0 (and deadlineReached) once it has passed.
  uint32_t boundedWait(uint32_t timeout);

  std::unique_ptr<Decompressor> decompressor_;
  uint64_t lastProgressTime_ = 0;
};
