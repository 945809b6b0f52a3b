// The client against a scripted server of the test's own: request bytes, malformed and hostile
// answers, redirects, gzip, time-outs and files. Runs on Linux and under wine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "http/http_client.h"
#include "support/text.h"
#include "tests/common/gzip.h"
#include "tests/common/temp_dir.h"
#include "tests/common/scripted_server.h"

namespace {

using Answer = ScriptedServer::Answer;

// headLines must end each line with CRLF; the added CRLF closes the header block, and without
// Content-Length the body runs until the server closes.
std::string response(std::string_view headLines, std::string_view body) {
  return "HTTP/1.1 200 OK\r\n" + std::string(headLines) + "\r\n" + std::string(body);
}

std::string body(const wHttpClient& client) { return {client.responseBody.begin(), client.responseBody.end()}; }

std::u16string urlOf(const ScriptedServer& server, std::string_view path = "/") {
  return fromUtf8("http://127.0.0.1:" + std::to_string(server.port()) + std::string(path));
}

// With no CRLF in the request, find gives npos and substr returns the whole string.
std::string requestLineOf(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// Sets a file's last-write time to an HTTP-date's second.
void setModified(const std::filesystem::path& file, std::chrono::sys_seconds time) {
  std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(time));
}

// Floored to whole seconds so that it compares equal to an HTTP-date's time.
std::chrono::sys_seconds modified(const std::filesystem::path& file) {
  return std::chrono::floor<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(std::filesystem::last_write_time(file)));
}

// 6 November 1994 08:49:37 UTC.
constexpr std::chrono::sys_seconds kExampleTime{std::chrono::seconds(784'111'777)};
// The same moment as kExampleTime in the form the client must send in If-Modified-Since.
constexpr const char* kExampleDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// The client is returned so a check can follow the call directly.
wHttpClient& get(wHttpClient& client, const std::u16string& url) {
  client.userAgent = u"wHttpClient";
  client.request(url);
  return client;
}

// The mixed-case host goes out in lower case with no port in Host, and the header lines go out in
// this fixed order even with no request body.
TEST(HttpClientRequest, SendsTheExactHeaderBlock) {
  ScriptedServer server([](const std::string&) { return Answer{response("Content-Length: 2\r\n", "ok")}; });
  wHttpClient client;
  get(client, fromUtf8("http://LocalHost:" + std::to_string(server.port()) + "/a?b=1"));
  EXPECT_EQ(client.statusCode, 200u);
  EXPECT_EQ(body(client), "ok");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "GET /a?b=1 HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\nConnection: close\r\n"
            "User-Agent: wHttpClient\r\n\r\n");
}

// A request body makes the request a POST with Content-Length. The existing file's time goes out
// as If-Modified-Since. The extra headers are sent sorted by name, X-A before X-B, though X-B was
// given first. The 304 must leave the file's content and time untouched.
TEST(HttpClientRequest, SendsBodyHeadersAndIfModifiedSince) {
  TempDir folder;
  setModified(folder.write(u"target.bin", "old"), kExampleTime);
  ScriptedServer server([](const std::string&) { return Answer{"HTTP/1.1 304 Not Modified\r\n\r\n"}; });
  wHttpClient client;
  client.downloadPath = folder.file(u"target.bin");
  client.requestBody = {'{', '}'};
  client.contentType = u"application/json";
  client.extraHeaders = {{u"X-B", u"2"}, {u"X-A", u"1"}};
  get(client, urlOf(server, "/post"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            std::string("POST /post HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n"
                        "If-Modified-Since: ") +
                kExampleDate +
                "\r\nUser-Agent: wHttpClient\r\nContent-Length: 2\r\nContent-Type: application/json\r\n"
                "X-A: 1\r\nX-B: 2\r\n\r\n{}");
  EXPECT_EQ(client.statusCode, 304u);
  EXPECT_EQ(readFile(folder.path() / "target.bin"), "old");
  EXPECT_EQ(modified(folder.path() / "target.bin"), kExampleTime);
}

// status 0 with an empty body is what the client reports when it takes no response at all.
struct AnswerCase {
  const char* name;
  std::string answer;
  uint32_t status;
  std::string body;
};

class HttpClientAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(HttpClientAnswer, EndsWithStatusAndBody) {
  const AnswerCase& expected = GetParam();
  ScriptedServer server([&](const std::string&) { return Answer{expected.answer}; });
  wHttpClient client;
  get(client, urlOf(server));
  EXPECT_EQ(client.statusCode, expected.status);
  EXPECT_EQ(body(client), expected.body);
}

// The name and 4096 fill bytes alone push the header block past 4096 bytes.
const std::string kLongHeader = "X-Filler: " + std::string(4096, 'x') + "\r\n";
const std::string kPacked = gzip("packed text");

// Unlike status codes, Content-Length takes only plain decimal, so a leading zero or 0x rejects
// the whole answer. A Content-Length shorter than the body cuts the body to it, while one far
// larger than the body still keeps what arrived before the close. Chunked and identity transfer
// encodings and deflate are refused. Content-Encoding gzip matches in any case, and a body that
// fails to decode keeps its status but leaves the body empty.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientAnswer,
    ::testing::Values(
        AnswerCase{"BodyUntilClose", response("", "all of it"), 200, "all of it"},
        AnswerCase{"ReasonPhraseOfTwoWords", "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx", 404, "x"},
        AnswerCase{"ShortStatusLine", "HTTP/1.1\r\n\r\n", 0, ""},
        AnswerCase{"NotHttp", "HTP/1.1 200 OK\r\n\r\nbody", 0, ""},
        // Status codes: the documented reading (sign, 0x and 0b prefixes, digits up to a non-digit), and
        // no response at all when the value does not fit 32 bits or is negative.
        AnswerCase{"StatusInHex", "HTTP/1.1 0xC8 OK\r\n\r\nbody", 200, "body"},
        AnswerCase{"StatusWithTrailingLetters", "HTTP/1.1 404x Gone\r\n\r\nbody", 404, "body"},
        AnswerCase{"StatusLargestUnsigned32", "HTTP/1.1 4294967295 Odd\r\n\r\nbody", 4294967295u, "body"},
        AnswerCase{"StatusPast32Bits", "HTTP/1.1 4294967496 OK\r\n\r\nbody", 0, ""},
        AnswerCase{"StatusPast64Bits", "HTTP/1.1 18446744073709551816 OK\r\n\r\nbody", 0, ""},
        AnswerCase{"NegativeStatus", "HTTP/1.1 -4294967096 OK\r\n\r\nbody", 0, ""},
        AnswerCase{"HeaderWithoutColon", response("Broken header\r\n", "body"), 0, ""},
        AnswerCase{"HeaderBlockOver4096Bytes", response(kLongHeader, "body"), 0, ""},
        AnswerCase{"NoHeaderBlockEnd", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", 0, ""},
        AnswerCase{"ContentLengthWithLeadingZero", response("Content-Length: 012\r\n", "0123456789ab"), 0, ""},
        AnswerCase{"ContentLengthInHex", response("Content-Length: 0x10\r\n", "0123456789abcdef"), 0, ""},
        AnswerCase{"ContentLengthShorterThanBody", response("Content-Length: 12\r\n", "0123456789abcdefghij"), 200,
                   "0123456789ab"},
        AnswerCase{"HugeContentLength", response("Content-Length: 4611686018427387904\r\n", "small"), 200, "small"},
        AnswerCase{"ChunkedTransferEncoding",
                   response("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), 0, ""},
        AnswerCase{"IdentityTransferEncoding", response("Transfer-Encoding: identity\r\n", "hello"), 0, ""},
        AnswerCase{"DeflateContentEncoding", response("Content-Encoding: deflate\r\n", "hello"), 0, ""},
        AnswerCase{"GzipInCapitals",
                   response("Content-Encoding: GZIP\r\nContent-Length: " + std::to_string(kPacked.size()) + "\r\n",
                            kPacked),
                   200, "packed text"},
        AnswerCase{"CorruptGzipKeepsStatus", response("Content-Encoding: gzip\r\n", "not gzip at all"), 200, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One run of input that expands to hundreds of output windows: every window must be collected.
TEST(HttpClientGzip, DecodesBodiesThatExpandFarBeyondTheOutputWindow) {
  // A million equal bytes pack into little input. receivedBytes counts the packed bytes that came
  // over the socket, not the decoded ones.
  const std::string text(1 << 20, 'z');
  const std::string packed = gzip(text);
  ScriptedServer server([&](const std::string&) {
    return Answer{response("Content-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n", packed)};
  });
  wHttpClient client;
  get(client, urlOf(server));
  EXPECT_EQ(client.statusCode, 200u);
  EXPECT_EQ(client.receivedBytes, packed.size());
  EXPECT_TRUE(body(client) == text);
}

// The redirect's own page is gzip too. The final body must still decode, both in memory and into a
// file whose two folders do not exist yet.
TEST(HttpClientRedirect, GzipBodyAfterGzipRedirectDecodes) {
  TempDir folder;
  const std::string moved = gzip("moved");
  const std::string packed = gzip("final body");
  // The handler needs the server's port, known only once it is built, so it reads it through this
  // pointer, set before any request is made.
  ScriptedServer* self = nullptr;
  ScriptedServer server([&](const std::string& request) {
    if (requestLineOf(request).starts_with("GET /next ")) {
      return Answer{response("Content-Encoding: gzip\r\n", packed)};
    }
    return Answer{"HTTP/1.1 302 Found\r\nContent-Encoding: gzip\r\nLocation: " + toUtf8(urlOf(*self, "/next")) +
                  "\r\n\r\n" + moved};
  });
  self = &server;
  for (const bool toFile : {false, true}) {
    wHttpClient client;
    if (toFile) client.downloadPath = folder.file(u"sub/dir/final.txt");
    get(client, urlOf(server));
    EXPECT_EQ(client.statusCode, 200u);
    EXPECT_EQ(toFile ? readFile(folder.path() / "sub/dir/final.txt") : body(client), "final body");
  }
}

// A 301 to an upper-case HTTP scheme is followed, with the POST turned into a GET that carries no
// body and no Content- headers.
TEST(HttpClientRedirect, FollowsCapitalSchemeWithGetAndStopsAtHttps) {
  ScriptedServer* self = nullptr;
  ScriptedServer server([&](const std::string& request) {
    const std::string line = requestLineOf(request);
    if (line.starts_with("POST /capital ")) {
      return Answer{"HTTP/1.1 301 Moved\r\nLocation: HTTP://127.0.0.1:" + std::to_string(self->port()) +
                    "/next\r\nContent-Length: 0\r\n\r\n"};
    }
    if (line.starts_with("GET /secure ")) return Answer{"HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1/next\r\n\r\n"};
    return Answer{response("", "arrived")};
  });
  self = &server;

  wHttpClient client;
  client.requestBody = {'x'};
  client.contentType = u"text/plain";
  get(client, urlOf(server, "/capital"));
  EXPECT_EQ(client.statusCode, 200u);
  EXPECT_EQ(body(client), "arrived");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(requestLineOf(server.requests()[1]), "GET /next HTTP/1.1");
  EXPECT_EQ(server.requests()[1].find("Content-"), std::string::npos);

  // The https redirect is reported, not followed: only one request more reaches the server.
  wHttpClient secure;
  get(secure, urlOf(server, "/secure"));
  EXPECT_EQ(secure.statusCode, 302u);
  EXPECT_EQ(server.requests().size(), 3u);

  // With followRedirects off, the 301 itself is the result and no second request goes out.
  wHttpClient staying;
  staying.followRedirects = false;
  staying.requestBody = {'x'};
  get(staying, urlOf(server, "/capital"));
  EXPECT_EQ(staying.statusCode, 301u);
  EXPECT_EQ(server.requests().size(), 4u);
}

// Eleven requests are the first one plus ten followed redirects; the status left is the last
// 302's.
TEST(HttpClientRedirect, EndlessChainEndsAfterTenRedirects) {
  ScriptedServer* self = nullptr;
  ScriptedServer server([&](const std::string&) {
    return Answer{"HTTP/1.1 302 Found\r\nLocation: " + toUtf8(urlOf(*self, "/again")) + "\r\n\r\n"};
  });
  self = &server;
  wHttpClient client;
  get(client, urlOf(server));
  EXPECT_EQ(client.statusCode, 302u);
  EXPECT_EQ(server.requests().size(), 11u);
}

// The body of a followed redirect must not replace the file whose time the next request sends.
TEST(HttpClientRedirect, RedirectBodyLeavesDownloadFileAlone) {
  // The redirect carries a later Last-Modified and a body. Neither may touch the file, so the
  // followed request still sends the file's original time and receives the 304.
  TempDir folder;
  const auto target = folder.write(u"target.bin", "old");
  setModified(target, kExampleTime);
  ScriptedServer* self = nullptr;
  ScriptedServer server([&](const std::string& request) {
    if (requestLineOf(request).starts_with("GET /next ")) return Answer{"HTTP/1.1 304 Not Modified\r\n\r\n"};
    return Answer{"HTTP/1.1 302 Found\r\nLocation: " + toUtf8(urlOf(*self, "/next")) +
                  "\r\nLast-Modified: Mon, 07 Nov 1994 08:49:37 GMT\r\n\r\nredirect page"};
  });
  self = &server;
  wHttpClient client;
  client.downloadPath = target.u16string();
  get(client, urlOf(server));
  EXPECT_EQ(client.statusCode, 304u);
  EXPECT_EQ(readFile(target), "old");
  EXPECT_EQ(modified(target), kExampleTime);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_NE(server.requests()[1].find(std::string("If-Modified-Since: ") + kExampleDate), std::string::npos);
}

// The longer old content must be gone entirely, and the file takes the Last-Modified time.
TEST(HttpClientFile, ReplacesFileAndStampsLastModified) {
  TempDir folder;
  const auto target = folder.write(u"target.bin", "a much longer old content");
  ScriptedServer server([](const std::string&) {
    return Answer{response(std::string("Last-Modified: ") + kExampleDate + "\r\nContent-Length: 3\r\n", "new")};
  });
  wHttpClient client;
  client.downloadPath = target.u16string();
  get(client, urlOf(server));
  EXPECT_EQ(client.statusCode, 200u);
  EXPECT_TRUE(client.responseBody.empty());
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(modified(target), kExampleTime);
}

// The header uses the two-digit-year date form, which is not taken: the file keeps the time of its
// writing, which is later than 1994.
TEST(HttpClientFile, KeepsWriteTimeForOtherDateForms) {
  TempDir folder;
  const auto target = folder.path() / "target.bin";
  ScriptedServer server([](const std::string&) {
    return Answer{response("Last-Modified: Sunday, 06-Nov-94 08:49:37 GMT\r\n", "new")};
  });
  wHttpClient client;
  client.downloadPath = target.u16string();
  get(client, urlOf(server));
  EXPECT_EQ(readFile(target), "new");
  EXPECT_GT(modified(target), kExampleTime);
}

// An empty body still replaces the old content, leaving an empty file rather than no file.
TEST(HttpClientFile, EmptyBodyGivesEmptyFile) {
  TempDir folder;
  const auto target = folder.write(u"target.bin", "old");
  ScriptedServer server([](const std::string&) { return Answer{response("Content-Length: 0\r\n", "")}; });
  wHttpClient client;
  client.downloadPath = target.u16string();
  get(client, urlOf(server));
  EXPECT_EQ(client.statusCode, 200u);
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(readFile(target), "");
}

// A caller that takes only one status's body to its file: the page of any other status creates no file
// (whoever reads the file while it grows never sees the page), while the status is still reported.
TEST(HttpClientFile, TakesOnlyTheBodyOfTheWantedStatus) {
  // The same client serves both requests; downloadStatus 200 makes the 404 page skip the file
  // entirely.
  TempDir folder;
  const auto target = folder.path() / "target.bin";
  ScriptedServer server([](const std::string& request) {
    if (requestLineOf(request).starts_with("GET /missing ")) {
      return Answer{"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!"};
    }
    return Answer{response("Content-Length: 4\r\n", "file")};
  });
  wHttpClient client;
  client.downloadPath = target.u16string();
  client.downloadStatus = 200;
  get(client, urlOf(server, "/missing"));
  EXPECT_EQ(client.statusCode, 404u);
  EXPECT_FALSE(std::filesystem::exists(target));
  get(client, urlOf(server, "/file"));
  EXPECT_EQ(client.statusCode, 200u);
  EXPECT_EQ(readFile(target), "file");
}

// A caller that knows the size of the body it wants: a body announced with another length is never
// written, and no body, announced or not, packed or not, grows the file past that size.
enum class Written { whole, nothing, less };

struct ExpectedSizeCase {
  const char* name;
  std::string answer;
  Written written;
};

class HttpClientExpectedSize : public ::testing::TestWithParam<ExpectedSizeCase> {};

// kPackedHuge decodes to 64 MiB, far past the 10000 bytes expected.
const std::string kWanted(10000, 'w');
const std::string kPackedWanted = gzip(kWanted);
const std::string kPackedHuge = gzip(std::string(64 << 20, 'z'));

// Written::less checks only that the file stayed below the expected size, not its content.
TEST_P(HttpClientExpectedSize, WritesNoMoreThanTheExpectedBody) {
  const ExpectedSizeCase& test = GetParam();
  TempDir folder;
  const auto target = folder.path() / "target.bin";
  ScriptedServer server([&](const std::string&) { return Answer{test.answer}; });
  wHttpClient client;
  client.downloadPath = target.u16string();
  client.expectedBodySize = kWanted.size();
  get(client, urlOf(server));
  EXPECT_EQ(client.statusCode, 200u);
  switch (test.written) {
    case Written::whole: EXPECT_TRUE(readFile(target) == kWanted); break;
    case Written::nothing: EXPECT_FALSE(std::filesystem::exists(target)); break;
    case Written::less: EXPECT_LT(std::filesystem::file_size(target), kWanted.size()); break;
  }
}

// An announced length other than the expected size writes nothing at all. A body sent until close,
// or one whose decoding runs past the expected size, is cut before reaching that size.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientExpectedSize,
    ::testing::Values(
        ExpectedSizeCase{"AnnouncedAndSent", response("Content-Length: 10000\r\n", kWanted), Written::whole},
        ExpectedSizeCase{"SentUntilClose", response("", kWanted), Written::whole},
        ExpectedSizeCase{"PackedToTheExpectedSize",
                         response("Content-Encoding: gzip\r\nContent-Length: " + std::to_string(kPackedWanted.size()) +
                                      "\r\n",
                                  kPackedWanted),
                         Written::whole},
        ExpectedSizeCase{"AnnouncedLonger", response("Content-Length: 10001\r\n", kWanted + "x"), Written::nothing},
        ExpectedSizeCase{"AnnouncedShorter", response("Content-Length: 9999\r\n", kWanted), Written::nothing},
        ExpectedSizeCase{"LongerUntilClose", response("", kWanted + std::string(1 << 20, 'x')), Written::less},
        ExpectedSizeCase{"PackedFarBeyond",
                         response("Content-Encoding: gzip\r\nContent-Length: " + std::to_string(kPackedHuge.size()) +
                                      "\r\n",
                                  kPackedHuge),
                         Written::less}),
    [](const auto& info) { return std::string(info.param.name); });

// The redirect's own page has another size; the body it leads to is the one expected.
TEST(HttpClientExpectedSize, FollowsARedirectWhosePageHasAnotherSize) {
  TempDir folder;
  ScriptedServer* self = nullptr;
  ScriptedServer server([&](const std::string& request) {
    if (requestLineOf(request).starts_with("GET /next ")) return Answer{response("Content-Length: 10000\r\n", kWanted)};
    return Answer{"HTTP/1.1 301 Moved Permanently\r\nLocation: " + toUtf8(urlOf(*self, "/next")) +
                  "\r\nContent-Length: 5\r\n\r\nmoved"};
  });
  self = &server;
  wHttpClient client;
  client.downloadPath = folder.file(u"target.bin");
  client.expectedBodySize = kWanted.size();
  get(client, urlOf(server));
  EXPECT_EQ(client.statusCode, 200u);
  EXPECT_TRUE(readFile(folder.path() / "target.bin") == kWanted);
}

// No status line ever arrives, so the wait ends at initialReceiveTimeout with status 0.
TEST(HttpClientReceive, SilentServerEndsAtTheReceiveTimeout) {
  ScriptedServer server([](const std::string&) { return Answer{"", true}; });
  wHttpClient client;
  client.initialReceiveTimeout = 200;
  get(client, urlOf(server));
  EXPECT_EQ(client.statusCode, 0u);
}

TEST(HttpClientReceive, ProgressCallbackCanAbort) {
  // 100 bytes are announced but only 10 are sent, so the client waits for more; the callback's
  // false ends the wait, and the status and the 10 bytes stay.
  ScriptedServer server([](const std::string&) { return Answer{response("Content-Length: 100\r\n", "0123456789"), true}; });
  std::vector<std::pair<uint64_t, int64_t>> calls;
  wHttpClient client;
  client.progress = [&](uint64_t received, int64_t total) {
    calls.emplace_back(received, total);
    return false;
  };
  get(client, urlOf(server));
  EXPECT_EQ(client.statusCode, 200u);
  EXPECT_EQ(body(client), "0123456789");
  // The aborting call while the socket waits, then the closing call of the exchange.
  const std::vector<std::pair<uint64_t, int64_t>> expected{{10, 100}, {10, 100}};
  EXPECT_EQ(calls, expected);
}

// Each URL fails before any answer: a port freed when its server is destroyed, an unresolvable
// host, an empty host and a port past 65535.
TEST(HttpClientConnect, NoServerGivesStatusZero) {
  uint16_t closedPort;
  {
    ScriptedServer gone([](const std::string&) { return Answer{}; });
    closedPort = gone.port();
  }
  for (const std::u16string& url : {fromUtf8("http://127.0.0.1:" + std::to_string(closedPort) + "/"),
                                   std::u16string(u"http://no-such-host.invalid/"), std::u16string(u"http:///path"),
                                   std::u16string(u"http://127.0.0.1:65536/")}) {
    wHttpClient client;
    get(client, url);
    EXPECT_EQ(client.statusCode, 0u);
  }
}

}  // namespace
