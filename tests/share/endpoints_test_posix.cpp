// Clients and files that change their mind in the middle of a /GetFile answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "http/http_client.h"
#include "share/endpoints.h"
#include "share/hasher.h"
#include "support/files.h"
#include "support/text.h"
#include "tests/common/engine_environment.h"
#include "tests/common/loopback.h"
#include "tests/common/temp_dir.h"

namespace {

// The bytes of a response up to the end of its head; what came after it goes to rest.
std::string readHead(loopback::Socket socket, std::string& rest) {
  std::string received;
  size_t end;
  while ((end = received.find("\r\n\r\n")) == std::string::npos) {
    const std::string more = loopback::receive(socket, 4096);
    if (more.empty()) return received;
    received += more;
  }
  rest = received.substr(end + 4);
  return received.substr(0, end + 4);
}

// A share of one file far larger than the socket buffers of both ends hold, so that whatever the test
// does while its client holds off reading falls in the middle of the transfer. No idle sweep runs
// within the test's time: only the server's own reaction may end a connection.
class ShareEndpointsMidTransfer : public ::testing::Test {
protected:
  void SetUp() override {
    ModuleDirectory = folder_.file(u"");
    content_.resize(32 << 20);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 13 + i / 4093);
    path_ = folder_.write(u"big.bin", content_);
    share_.hasher = std::make_shared<wHasher>();
    share_.hasher->directory = ModuleDirectory;
    share_.hasher->scan();
    ASSERT_EQ(share_.httpServer->start(0, 0, 0, 3600000), 0u);
  }
  void TearDown() override { share_.httpServer->stop(); }

  std::string target() const {
    return "/GetFile?hash=" + hexSha1(content_) + "&size=" + std::to_string(content_.size());
  }
  // A connection that has asked for the file and read the response head (and whatever came with it).
  loopback::Socket startDownload(std::string& body) {
    const loopback::Socket client = loopback::connect(share_.httpServer->port());
    EXPECT_TRUE(loopback::sendAll(client, "GET " + target() + " HTTP/1.1\r\nUser-Agent: wHttpClient\r\n\r\n"));
    const std::string head = readHead(client, body);
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
    return client;
  }

  TempDir folder_;
  std::string content_;
  std::filesystem::path path_;
  wHttpShare share_;
};

TEST_F(ShareEndpointsMidTransfer, AFileThatShrinksEndsTheConnectionShortOfTheAnnouncedLength) {
  std::string body;
  const loopback::Socket client = startDownload(body);
  constexpr size_t kKept = 1 << 20;
  std::filesystem::resize_file(path_, kKept);
  for (std::string more; !(more = loopback::receive(client, 1 << 16)).empty();) body += more;
  loopback::close(client);

  // Bytes already queued beyond the new end may have changed with the file; the ones it kept may not.
  EXPECT_LT(body.size(), content_.size());
  ASSERT_GE(body.size(), kKept);
  EXPECT_TRUE(body.compare(0, kKept, content_, 0, kKept) == 0);
}

TEST_F(ShareEndpointsMidTransfer, AClientThatGoesAwayLeavesTheServerServing) {
  for (int i = 0; i < 3; ++i) {
    std::string body;
    loopback::close(startDownload(body));  // unread bytes: the close resets the connection
  }
  wHttpClient client;
  client.userAgent = u"wHttpClient";
  client.request(fromUtf8("http://127.0.0.1:" + std::to_string(share_.httpServer->port()) + target()));
  EXPECT_EQ(client.statusCode, 200u);
  EXPECT_TRUE(client.responseBody.size() == content_.size() &&
              std::equal(content_.begin(), content_.end(), client.responseBody.begin(),
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
}

// A shared file swapped after it was hashed for something that keeps its name, size and time: a link
// out of the share (for the file or a folder on its way), a FIFO, or another file. Only the file that
// was hashed is ever served, and a FIFO holds no thread.
struct SwapScene {
  static constexpr std::string_view kShared = "the file that was hashed";
  static constexpr std::string_view kOutside = "a file outside the share";  // of the same size

  SwapScene() {
    ModuleDirectory = folder.file(u"");
    shared = folder.write(u"sub/file.bin", kShared);
    outside = outsideFolder.write(u"sub/file.bin", kOutside);
    std::filesystem::last_write_time(outside, std::filesystem::last_write_time(shared));
    share.hasher = std::make_shared<wHasher>();
    share.hasher->directory = ModuleDirectory;
    share.hasher->scan();
    EXPECT_EQ(share.httpServer->start(0, 0), 0u);
  }
  ~SwapScene() { share.httpServer->stop(); }

  // The status and body of a /GetFile of the hashed file.
  std::pair<uint32_t, std::string> get() const {
    wHttpClient client;
    client.userAgent = u"wHttpClient";
    client.request(fromUtf8("http://127.0.0.1:" + std::to_string(share.httpServer->port()) + "/GetFile?hash=" +
                            hexSha1(kShared) + "&size=" + std::to_string(kShared.size())));
    return {client.statusCode, std::string(client.responseBody.begin(), client.responseBody.end())};
  }

  TempDir folder;
  TempDir outsideFolder;
  std::filesystem::path shared;
  std::filesystem::path outside;
  wHttpShare share;
};

TEST(ShareEndpointsSwappedFile, OnlyTheFileThatWasHashedIsServed) {
  namespace fs = std::filesystem;
  using Swap = std::function<void(SwapScene&)>;
  const struct {
    const char* name;
    Swap swap;
    uint32_t status;
  } cases[] = {
      {"the folder on the way swapped for a link out",
       [](SwapScene& scene) {
         fs::rename(scene.folder.path() / "sub", scene.folder.path() / "sub.old");
         fs::create_directory_symlink(scene.outsideFolder.path() / "sub", scene.folder.path() / "sub");
       },
       500},
      {"the file swapped for a link out",
       [](SwapScene& scene) {
         fs::remove(scene.shared);
         fs::create_symlink(scene.outside, scene.shared);
       },
       500},
      {"the file swapped for a FIFO",
       [](SwapScene& scene) {
         fs::remove(scene.shared);
         ASSERT_EQ(mkfifo(scene.shared.c_str(), 0600), 0);
       },
       500},
      {"the file replaced by another of the same size and time",
       [](SwapScene& scene) {
         const fs::path other = scene.folder.path() / "other.bin";
         fs::copy_file(scene.outside, other);
         fs::last_write_time(other, fs::last_write_time(scene.shared));
         fs::rename(other, scene.shared);
       },
       404},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    SwapScene scene;
    ASSERT_EQ(scene.get(), std::make_pair(200u, std::string(SwapScene::kShared)));
    test.swap(scene);
    EXPECT_EQ(scene.get(), std::make_pair(test.status, std::string()));
  }
}

}  // namespace
