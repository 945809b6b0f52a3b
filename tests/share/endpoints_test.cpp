// The share's HTTP endpoints answering the updater's own client over loopback.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "http/http_client.h"
#include "json/json.h"
#include "share/endpoints.h"
#include "share/hasher.h"
#include "support/files.h"
#include "support/text.h"
#include "tests/common/engine_environment.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A share of a temporary program folder whose HTTP server listens on a port of loopback.
class ShareEndpoints : public ::testing::Test {
protected:
  void SetUp() override {
    // The share is told the temporary folder is the program folder, and the hasher scans it.
    ModuleDirectory = folder_.file(u"");
    share_.hasher = std::make_shared<wHasher>();
    share_.hasher->directory = ModuleDirectory;
  }
  // Stops the server each test started, so no test leaves a port or thread behind.
  void TearDown() override { share_.httpServer->stop(); }

  void serve() {
    // Scanning before the server starts means the first request already sees the hashed table.
    share_.hasher->scan();
    ASSERT_EQ(share_.httpServer->start(0, 0), 0u);
  }

  struct Answer {
    uint32_t status;
    std::string body;
  };
  // By default the requests carry the only user agent the share serves. An empty method leaves the
  // client's own default.
  Answer get(const std::string& target, const std::u16string& userAgent = u"wHttpClient",
             const std::u16string& method = u"") {
    wHttpClient client;
    client.userAgent = userAgent;
    client.method = method;
    client.request(fromUtf8("http://127.0.0.1:" + std::to_string(share_.httpServer->port()) + target));
    return {client.statusCode, std::string(client.responseBody.begin(), client.responseBody.end())};
  }

  TempDir folder_;
  wHttpShare share_;
};

TEST_F(ShareEndpoints, GetFileServesOnlyTheHashedFilesToTheUpdatersClient) {
  // Varied bytes over several parts, so that a part sent from the wrong offset shows.
  std::string big(200000, '\0');
  // Byte i is i * 7 + i / 251, so a block sent from the wrong offset differs from the expected
  // body.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  folder_.write(u"big.bin", big);
  folder_.write(u"sixteen.txt", "0123456789abcdef");
  folder_.write(u"shrinks.txt", "long content");
  folder_.write(u"rewritten.txt", "before");
  folder_.write(u"goes.txt", "goes away");
  serve();
  // These changes come after the scan, so the table still lists each file by its hashed content: a
  // shrunk file, a newer time on an unchanged one, and a removed one.
  folder_.write(u"shrinks.txt", "short");
  fs::last_write_time(folder_.path() / "rewritten.txt", fs::last_write_time(folder_.path() / "rewritten.txt") + std::chrono::hours(1));
  fs::remove(folder_.path() / "goes.txt");

  // A request names the file by its hex SHA-1 and its size.
  const std::string bigFile = "/GetFile?hash=" + hexSha1(big) + "&size=200000";
  const std::string sixteen = hexSha1("0123456789abcdef");
  std::string lowerSixteen = sixteen;
  // A lowercase hash and a size written as 0x10 are still served as the file of 16 bytes.
  for (char& c : lowerSixteen) c = static_cast<char>(std::tolower(c));
  const struct {
    std::string target;
    std::u16string userAgent;
    std::u16string method;
    uint32_t status;
    std::string body;
  } cases[] = {
      {bigFile, u"wHttpClient", u"", 200, big},
      {"/GetFile?hash=" + lowerSixteen + "&size=16", u"wHttpClient", u"", 200, "0123456789abcdef"},
      {"/GetFile?hash=" + sixteen + "&size=0x10", u"wHttpClient", u"", 200, "0123456789abcdef"},
      {bigFile, u"curl/8.0", u"", 401, ""},
      {bigFile, u"", u"", 401, ""},
      {bigFile, u"wHttpClient", u"HEAD", 405, ""},
      {"/GetFile?size=200000", u"wHttpClient", u"", 400, ""},
      {"/GetFile?hash=" + hexSha1(big), u"wHttpClient", u"", 400, ""},
      {"/GetFile?hash=" + hexSha1(big) + "&size=199999", u"wHttpClient", u"", 404, ""},
      {"/GetFile?hash=" + hexSha1("not shared") + "&size=10", u"wHttpClient", u"", 404, ""},
      {"/GetFile?hash=" + hexSha1("long content") + "&size=12", u"wHttpClient", u"", 404, ""},
      {"/GetFile?hash=" + hexSha1("before") + "&size=6", u"wHttpClient", u"", 404, ""},
      {"/GetFile?hash=" + hexSha1("goes away") + "&size=9", u"wHttpClient", u"", 500, ""},
      {"/getfile?hash=" + sixteen + "&size=16", u"wHttpClient", u"", 404, ""},
      {"/other", u"wHttpClient", u"", 404, ""},
  };
  for (const auto& test : cases) {
    const Answer answer = get(test.target, test.userAgent, test.method);
    EXPECT_EQ(answer.status, test.status) << test.target;
    EXPECT_TRUE(answer.body == test.body) << test.target << ": " << answer.body.size() << " bytes";
  }
}

// Before its first scan the share holds a table of nothing: served, it would read as a release without
// files. The manifest and its signature wait for the scan, and the updater goes to its next server.
TEST_F(ShareEndpoints, GetHashesAsksToComeBackUntilTheFirstScanHasReadTheFolder) {
  folder_.write(u"app.txt", "app");
  ASSERT_EQ(share_.httpServer->start(0, 0), 0u);
  wHttpClient client;
  client.userAgent = u"wHttpClient";
  client.request(fromUtf8("http://127.0.0.1:" + std::to_string(share_.httpServer->port()) + "/GetHashes"));
  EXPECT_EQ(client.statusCode, 503u);
  ASSERT_TRUE(client.responseHeaders.count(u"Retry-After"));
  // The answer asks the client to retry after 5 seconds.
  EXPECT_EQ(client.responseHeaders.at(u"Retry-After").front(), u"5");

  share_.hasher->scan();
  const Answer filled = get("/GetHashes");
  ASSERT_EQ(filled.status, 200u);
  EXPECT_NE(filled.body.find(hexSha1("app")), std::string::npos) << filled.body;
}

TEST_F(ShareEndpoints, AnEmptyFolderIsFilledOnceScanned) {
  ASSERT_EQ(share_.httpServer->start(0, 0), 0u);
  // An empty folder is told apart from an unscanned one: 503 before the scan, 200 after it.
  EXPECT_EQ(get("/GetHashes").status, 503u);
  share_.hasher->scan();
  EXPECT_EQ(get("/GetHashes").status, 200u);
}

TEST_F(ShareEndpoints, GetHashesServesTheManifestOfTheShare) {
  serve();
  Answer empty = get("/GetHashes");
  ASSERT_EQ(empty.status, 200u);
  auto document = parseObject(fromUtf8(empty.body));
  ASSERT_TRUE(document);
  // The manifest of an empty folder still has a "files" array, empty, and marks itself as coming
  // from the share.
  EXPECT_TRUE(document->getArray(u"files") && document->getArray(u"files")->elements.empty());
  EXPECT_TRUE(document->getBoolean(u"isFromHttpShare")->value);
  EXPECT_TRUE(document->getBoolean(u"noWindow")->value);
  // GetHashes refuses other user agents and HEAD exactly as GetFile does.
  EXPECT_EQ(get("/GetHashes", u"other").status, 401u);
  EXPECT_EQ(get("/GetHashes", u"wHttpClient", u"HEAD").status, 405u);

  // A file added shows in the document once the hasher has seen it and the cached one has aged.
  folder_.write(u"sub/new file.txt", "new");
  share_.hasher->scan();
  std::shared_ptr<wJsonArray> files;
  // Polls every 100 ms for up to 600 tries, about a minute, until the served document lists the
  // new file.
  for (int attempt = 0; attempt < 600 && !(files && files->elements.size() == 1); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    document = parseObject(fromUtf8(get("/GetHashes").body));
    files = document ? document->getArray(u"files") : nullptr;
  }
  ASSERT_TRUE(files && files->elements.size() == 1);
  const auto entry = std::static_pointer_cast<wJsonObject>(files->elements[0]);
  // Entries name the path relative to the folder in "n", with forward slashes and the space kept,
  // the hex SHA-1 in "h" and the size in "s".
  EXPECT_EQ(entry->getString(u"n"), u"sub/new file.txt");
  EXPECT_EQ(toUtf8(entry->getString(u"h")), hexSha1("new"));
  EXPECT_EQ(entry->getNumber(u"s")->value, 3);
}

}  // namespace
