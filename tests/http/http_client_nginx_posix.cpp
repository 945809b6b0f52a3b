// The client against a real nginx on loopback: bodies to memory and to files, gzip_static, redirect
// chains, conditional requests and file times.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "http/http_client.h"
#include "support/text.h"
#include "tests/common/nginx_server.h"
#include "tests/common/gzip.h"
#include "tests/common/temp_dir.h"

namespace {

// 3 February 2001 04:05:06 UTC.
constexpr std::chrono::sys_seconds kServedTime{std::chrono::seconds(981'173'106)};

// The fixed seed makes plain() the same bytes in every run; the char cast keeps only the low byte
// of each draw.
std::string randomBytes(size_t count) {
  std::mt19937 generator(7);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Floored to whole seconds because HTTP dates carry seconds only, so the comparisons with
// kServedTime ignore any fraction the file system keeps.
std::chrono::sys_seconds modified(const std::filesystem::path& file) {
  return std::chrono::floor<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(std::filesystem::last_write_time(file)));
}

void setModified(const std::filesystem::path& file, std::chrono::sys_seconds time) {
  std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(time));
}

class HttpClientNginx : public ::testing::Test {
protected:
  // One nginx and one served root are shared by every test of the suite. The .gz beside doc.json
  // lets gzip_static send the packed form. /r301 leads through /r302 to plain.bin, a chain of two
  // redirects. /secure points at https. /rstrict leads into the folder where nginx compares
  // If-Modified-Since with "before".
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    // Larger than one body block, so the receive loop goes round several times.
    setModified(root_->write(u"plain.bin", plain()), kServedTime);
    root_->write(u"packed/doc.json", document());
    root_->write(u"packed/doc.json.gz", gzip(document()));
    root_->write(u"strict/file.txt", "strict");
    nginx_ = std::make_unique<NginxServer>();
    nginx_->start(root_->path(), R"(
    location = /r301 { return 301 http://127.0.0.1:$server_port/r302; }
    location = /r302 { return 302 http://127.0.0.1:$server_port/plain.bin; }
    location = /rpacked { return 302 http://127.0.0.1:$server_port/packed/doc.json; }
    location = /secure { return 302 https://127.0.0.1:$server_port/plain.bin; }
    location = /rstrict { return 302 http://127.0.0.1:$server_port/strict/file.txt; }
    location /packed/ { gzip_static on; }
    location /strict/ { if_modified_since before; }
)");
  }
  // nginx stops before the folder it serves is removed.
  static void TearDownTestSuite() {
    nginx_.reset();
    root_.reset();
  }

  static const std::string& plain() {
    static const std::string bytes = randomBytes(600 * 1024 + 17);
    return bytes;
  }
  static const std::string& document() {
    // The 20000 spaces make the document large; encoding 2 in BodyCase selects it as the expected
    // body.
    static const std::string text = "{\"files\": [" + std::string(20000, ' ') + "]}";
    return text;
  }

  std::u16string url(std::string_view path) const {
    return fromUtf8("http://127.0.0.1:" + std::to_string(nginx_->port()) + std::string(path));
  }

  // The user agent is set before each request, so every test sends the same header block.
  void get(wHttpClient& client, std::string_view path) const {
    client.userAgent = u"wHttpClient";
    client.request(url(path));
  }

  static std::string body(const wHttpClient& client) { return {client.responseBody.begin(), client.responseBody.end()}; }

  // A fresh folder for each test, where downloads land.
  TempDir local_;

private:
  static inline std::unique_ptr<TempDir> root_;
  static inline std::unique_ptr<NginxServer> nginx_;
};

struct BodyCase {
  const char* path;
  uint32_t encoding;
};

class HttpClientNginxBody : public HttpClientNginx, public ::testing::WithParamInterface<BodyCase> {};

// Each served path is fetched twice: once with the body kept in responseBody, once with the body
// sent to a file two folders deep that do not exist yet. The second fetch must leave responseBody
// empty and fileError zero.
TEST_P(HttpClientNginxBody, ArrivesInMemoryAndInFile) {
  const BodyCase& served = GetParam();
  const std::string& expected = served.encoding == 2 ? document() : plain();

  wHttpClient inMemory;
  get(inMemory, served.path);
  EXPECT_EQ(inMemory.statusCode, 200u);
  EXPECT_EQ(inMemory.contentEncoding, served.encoding);
  EXPECT_TRUE(body(inMemory) == expected);

  wHttpClient toFile;
  toFile.downloadPath = local_.file(u"deep/folder/download.bin");
  get(toFile, served.path);
  EXPECT_EQ(toFile.statusCode, 200u);
  EXPECT_TRUE(toFile.responseBody.empty());
  EXPECT_TRUE(readFile(local_.path() / "deep/folder/download.bin") == expected);
  EXPECT_EQ(toFile.fileError, 0u);
}

// A file that cannot take the body says why: the code of the failed write (a full disk) or open.
TEST_P(HttpClientNginxBody, SaysWhyTheFileCouldNotTakeTheBody) {
  // A plain file stands where the folder of the second case would be, so opening the download path
  // fails.
  local_.write(u"in-the-way", "a file where a folder should be");
  const struct {
    std::u16string path;
    uint32_t error;
  } cases[] = {{u"/dev/full", 112}, {local_.file(u"in-the-way/download.bin"), 3}};
  for (const auto& test : cases) {
    wHttpClient client;
    client.downloadPath = test.path;
    get(client, GetParam().path);
    EXPECT_EQ(client.statusCode, 200u);
    EXPECT_EQ(client.fileError, test.error) << toUtf8(test.path);
  }
}

// Cases are named by index because their paths hold slashes.
INSTANTIATE_TEST_SUITE_P(Served, HttpClientNginxBody,
                         ::testing::Values(BodyCase{"/plain.bin", 0}, BodyCase{"/packed/doc.json", 2},
                                           BodyCase{"/r301", 0}, BodyCase{"/rpacked", 2}),
                         [](const auto& info) { return std::to_string(info.index); });

// The client does not follow a redirect to https, so the 302 and its Location are what it reports;
// asking for "LOCATION" shows the header lookup ignores case.
TEST_F(HttpClientNginx, RedirectToHttpsStopsWithItsStatus) {
  wHttpClient client;
  get(client, "/secure");
  EXPECT_EQ(client.statusCode, 302u);
  EXPECT_EQ(client.header(u"LOCATION").substr(0, 8), u"https://");
}

TEST_F(HttpClientNginx, MissingFileIs404) {
  wHttpClient client;
  client.downloadPath = local_.file(u"missing.bin");
  get(client, "/missing.bin");
  EXPECT_EQ(client.statusCode, 404u);
  // The error page lands in the file; callers remove it for any status but 200.
  EXPECT_TRUE(std::filesystem::exists(local_.path() / "missing.bin"));
}

// The first download must stamp the file with the server's Last-Modified. The file is then
// overwritten with "kept" at that same time, so the second request carries that time. The 304 must
// leave both the content and the time untouched.
TEST_F(HttpClientNginx, StampsLastModifiedAndAsksConditionallyNextTime) {
  const auto target = local_.path() / "plain.bin";
  wHttpClient first;
  first.downloadPath = target.u16string();
  get(first, "/plain.bin");
  ASSERT_EQ(first.statusCode, 200u);
  EXPECT_EQ(modified(target), kServedTime);

  // nginx answers 304 when If-Modified-Since names the file's time exactly.
  setModified(local_.write(u"plain.bin", "kept"), kServedTime);
  wHttpClient second;
  second.downloadPath = target.u16string();
  get(second, "/plain.bin");
  EXPECT_EQ(second.statusCode, 304u);
  EXPECT_EQ(readFile(target), "kept");
  EXPECT_EQ(modified(target), kServedTime);
}

// Under "if_modified_since before" a redirect page written to the download path would have made the
// followed request conditional on the moment of the redirect, and nginx would answer 304.
TEST_F(HttpClientNginx, RedirectDoesNotMakeTheNextRequestConditional) {
  // With the redirect page kept out of the file, the followed request carries no If-Modified-Since
  // and nginx sends the whole file.
  wHttpClient client;
  client.downloadPath = local_.file(u"strict.txt");
  get(client, "/rstrict");
  EXPECT_EQ(client.statusCode, 200u);
  EXPECT_EQ(readFile(local_.path() / "strict.txt"), "strict");
}

// start returns the port it listens on; after stop nothing listens there, and a refused connection
// gives status 0.
TEST_F(HttpClientNginx, StoppedServerGivesStatusZero) {
  NginxServer other;
  TempDir empty;
  const uint16_t port = other.start(empty.path());
  other.stop();
  wHttpClient client;
  client.request(fromUtf8("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(client.statusCode, 0u);
}

}  // namespace
