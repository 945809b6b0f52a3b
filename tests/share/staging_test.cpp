// Files the updater is staging, offered to peers: answered in queries, served by "/GetFile" while they
// grow, never listed in "/GetHashes". Real sockets on loopback, a real staging folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "http/http_client.h"
#include "share/datagram.h"
#include "share/endpoints.h"
#include "share/hasher.h"
#include "support/text.h"
#include "tests/common/engine_environment.h"
#include "tests/common/loopback.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network byte order

std::string patternOf(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + i / 997 + seed);
  return bytes;
}

void append(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Whether this system tells that a file open here was deleted by someone else (wine does not: it keeps
// the file until the last handle closes and reports no delete pending).
bool deletionIsSeen(const TempDir& folder) {
  folder.write(u"_update/probe", "");
  wGrowingFile file;
  EXPECT_EQ(file.openStaged(folder.file(u""), u"probe", 0), 0u);
  fs::remove(folder.path() / "_update" / "probe");
  return file.isDeleted();
}

// A started share of a temporary program folder: its HTTP server and one datagram socket on loopback.
class ShareStaging : public ::testing::Test {
protected:
  void SetUp() override {
    ModuleDirectory = folder_.file(u"");
    folder_.write(u"app.bin", held_);
    share_.hasher = std::make_shared<wHasher>();
    share_.hasher->directory = ModuleDirectory;
    share_.hasher->scan();
    // No idle sweep ends a waiting response within the tests' time: only the share's own checks do.
    ASSERT_EQ(share_.httpServer->start(0, 0, 0, 3600000), 0u);
    auto socket = std::make_shared<wHttpShare::Socket>(share_);
    ASSERT_EQ(socket->bindDatagram(kLoopback, 0), 0u);
    socketPort_ = socket->localAddress().port;
    share_.sockets[kLoopback] = std::move(socket);
    querier_ = loopback::bindDatagram();
  }
  void TearDown() override {
    loopback::close(querier_);
    share_.closeSockets();
    share_.httpServer->stop();
  }

  fs::path staged(const std::string& name) const { return folder_.path() / "_update" / name; }

  // digest (hex) → size of every answer to one query for the held file and digests.
  std::map<std::string, uint64_t> ask(const std::vector<std::string>& digests) {
    std::vector<wHttpShare::FileInfo> records{{fromHex(fromUtf8(hexSha1(held_))), u"", held_.size()}};
    for (const std::string& digest : digests) records.push_back({fromHex(fromUtf8(digest)), u"", 0});
    std::vector<wPacket> queries = composeQueries("HS", ++requestId_, records);
    EXPECT_EQ(queries.size(), 1u);
    queries[0].seal();
    const std::string bytes(reinterpret_cast<const char*>(queries[0].data()), queries[0].size());
    EXPECT_TRUE(loopback::sendTo(querier_, networkOrder(socketPort_), bytes));
    // The held file is always answered, so one answer datagram always comes.
    std::string answer = loopback::receive(querier_, 2048);
    std::map<std::string, uint64_t> offers;
    std::optional<wPacket> packet =
        wPacket::parse("HS", reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    uint32_t requestId = 0;
    if (!packet || packet->type != kPacketAnswer || !packet->readInteger(requestId)) return offers;
    EXPECT_EQ(requestId, requestId_);
    readAnswers(*packet, [&](wHttpShare::FileInfo& offer) { offers[toUtf8(toHex(offer.hash))] = offer.size; });
    EXPECT_EQ(offers[hexSha1(held_)], held_.size());
    offers.erase(hexSha1(held_));
    return offers;
  }

  // A raw "/GetFile" request on a connection that closes after the response; its response head.
  loopback::Socket request(const std::string& digest, uint64_t size, std::string& head) {
    const loopback::Socket client = loopback::connect(share_.httpServer->port());
    EXPECT_TRUE(loopback::sendAll(client, "GET /GetFile?hash=" + digest + "&size=" + std::to_string(size) +
                                              " HTTP/1.1\r\nUser-Agent: wHttpClient\r\nConnection: close\r\n\r\n"));
    head.clear();
    while (head.find("\r\n\r\n") == std::string::npos) {
      const std::string more = loopback::receive(client, 1);
      if (more.empty()) break;
      head += more;
    }
    return client;
  }

  std::string receiveBody(loopback::Socket client, size_t count) {
    std::string body;
    while (body.size() < count) {
      const std::string more = loopback::receive(client, count - body.size());
      if (more.empty()) break;
      body += more;
    }
    return body;
  }

  std::string receiveToEnd(loopback::Socket client) {
    std::string body;
    for (std::string more; !(more = loopback::receive(client, 65536)).empty();) body += more;
    loopback::close(client);
    return body;
  }

  TempDir folder_;
  const std::string held_ = "held by the share";
  wHttpShare share_;
  uint16_t socketPort_ = 0;  // network byte order
  loopback::Socket querier_ = loopback::kNoSocket;
  uint32_t requestId_ = 0;
};

TEST_F(ShareStaging, QueriesAreAnsweredForWhatIsStagedAndTheManifestListsNoneOfIt) {
  const std::string verified = patternOf(3000, 1);
  folder_.write(u"_update/" + fromUtf8(hexSha1(verified)), verified);
  EXPECT_EQ(ask({hexSha1(verified)}), (std::map<std::string, uint64_t>{{hexSha1(verified), 3000}}));

  // Names that tell no staged file of a digest, a part that is already longer than announced, or one
  // not written for a minute (left by a run that was killed).
  const std::string digest = hexSha1("part");
  std::string lower = digest;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  const struct {
    std::string name;
    std::string content;
    bool offered;
    uint64_t size;
    bool abandoned = false;
  } cases[] = {
      {hexSha1("fresh") + ".5000.part", "begun", true, 5000},
      {hexSha1("empty") + ".0.part", "", true, 0},
      {hexSha1("longer") + ".3.part", "four", false, 0},
      {lower + ".10.part", "x", false, 0},
      {hexSha1("zero") + ".010.part", "x", false, 0},
      {hexSha1("nosize") + ".part", "x", false, 0},
      {hexSha1("tmp") + ".5.part.tmp", "x", false, 0},
      {hexSha1("copy") + ".1", "x", false, 0},
      {hexSha1("short").substr(1), "x", false, 0},
      {hexSha1("abandoned") + ".20.part", "begun", false, 0, true},
  };
  std::vector<std::string> asked;
  std::map<std::string, uint64_t> offered;
  for (const auto& test : cases) {
    folder_.write(u"_update/" + fromUtf8(test.name), test.content);
    if (test.abandoned) fs::last_write_time(staged(test.name), fs::file_time_type::clock::now() - std::chrono::minutes(1));
    asked.push_back(test.name.substr(0, 40));
    if (test.offered) offered[test.name.substr(0, 40)] = test.size;
  }
  fs::create_directory(staged(hexSha1("a folder")));
  asked.push_back(hexSha1("a folder"));
#ifndef _WIN32
  // A link is no staged file, whatever it points to.
  fs::create_symlink(folder_.path() / "app.bin", staged(hexSha1("a link")));
  asked.push_back(hexSha1("a link"));
#endif
  // A listing is reused for no more than a few milliseconds: a part begun just before is offered.
  std::this_thread::sleep_for(std::chrono::milliseconds(share_.hasher->staging.freshMilliseconds + 1));
  EXPECT_EQ(ask(asked), offered);

  wHttpClient client;
  client.userAgent = u"wHttpClient";
  client.request(fromUtf8("http://127.0.0.1:" + std::to_string(share_.httpServer->port()) + "/GetHashes"));
  ASSERT_EQ(client.statusCode, 200u);
  const std::string manifest(client.responseBody.begin(), client.responseBody.end());
  EXPECT_NE(manifest.find(hexSha1(held_)), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("_update"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find(hexSha1(verified)), std::string::npos) << manifest;
}

// A verified staged file is served whole like a held one; a part only by the size its name announces.
TEST_F(ShareStaging, AStagedFileIsServedByItsDigestAndSize) {
  const std::string verified = patternOf(200000, 2);
  folder_.write(u"_update/" + fromUtf8(hexSha1(verified)), verified);
  folder_.write(u"_update/" + fromUtf8(hexSha1("whole part") + ".10.part"), "whole part");
  const struct {
    std::string digest;
    uint64_t size;
    std::string status;
    std::string body;
  } cases[] = {
      {hexSha1(verified), 200000, "200 OK", verified},
      {hexSha1(verified), 199999, "404", ""},
      {hexSha1("whole part"), 10, "200 OK", "whole part"},
      {hexSha1("whole part"), 11, "404", ""},
      {hexSha1("nothing"), 7, "404", ""},
  };
  for (const auto& test : cases) {
    std::string head;
    const loopback::Socket client = request(test.digest, test.size, head);
    EXPECT_NE(head.find(test.status), std::string::npos) << head;
    EXPECT_TRUE(receiveToEnd(client) == test.body) << test.digest;
  }
}

// A part served while the updater appends to it: the client reads each piece once it is written, and
// the response ends short as soon as the download behind it fails (the part deleted or cut) or stops
// growing; renamed once verified, the part is read on to its end.
TEST_F(ShareStaging, APartIsServedWhileItGrows) {
  enum class Then { grow, remove, shrink, rename, stall };
  const struct {
    const char* name;
    Then then;
    bool whole;
  } cases[] = {
      {"grows to its size", Then::grow, true},
      {"deleted half way", Then::remove, false},
      {"cut half way", Then::shrink, false},
      {"renamed to its digest half way", Then::rename, true},
      {"stalls half way", Then::stall, false},
  };
  const uint32_t stall = 300;
  // What ends a response early other than the stall: its end is not the stall's.
  constexpr uint32_t kLongStall = 60000;
  int seed = 10;
  const bool deletionSeen = deletionIsSeen(folder_);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.then == Then::remove && !deletionSeen) {
      std::cout << "Skipped \"" << test.name << "\": this system does not tell that an open file was deleted.\n";
      continue;
    }
    const std::string content = patternOf(300000, ++seed);
    const std::string digest = hexSha1(content);
    const fs::path part = staged(digest + ".300000.part");
    folder_.write(u"_update/" + fromUtf8(digest + ".300000.part"), "");
    share_.httpServer->stallMilliseconds = test.then == Then::stall ? stall : kLongStall;
    std::this_thread::sleep_for(std::chrono::milliseconds(share_.hasher->staging.freshMilliseconds + 1));

    std::string head;
    const loopback::Socket client = request(digest, content.size(), head);
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: 300000"), std::string::npos) << head;
    append(part, content.substr(0, 100000));
    EXPECT_TRUE(receiveBody(client, 100000) == content.substr(0, 100000));
    append(part, content.substr(100000, 50000));
    EXPECT_TRUE(receiveBody(client, 50000) == content.substr(100000, 50000));

    const auto halfWay = std::chrono::steady_clock::now();
    fs::path rest = part;
    switch (test.then) {
      case Then::grow:
      case Then::stall:
        break;
      case Then::remove:
        fs::remove(part);
        break;
      case Then::shrink:
        fs::resize_file(part, 1000);
        break;
      case Then::rename:
        rest = staged(digest);
        fs::rename(part, rest);
        break;
    }
    if (test.whole) append(rest, content.substr(150000));
    const std::string body = receiveToEnd(client);
    const auto ended =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - halfWay);
    if (test.whole) {
      EXPECT_TRUE(body == content.substr(150000)) << body.size();
    } else {
      EXPECT_TRUE(body.empty()) << body.size();
      EXPECT_LT(ended.count(), kLongStall);
    }
    if (test.then == Then::stall) {
      // The server counts the stall from the last growth it saw, a poll before this test saw the half
      // arrive, on a clock as coarse as 16 ms on Windows.
      EXPECT_GE(ended.count(), stall - 50);
    }
    fs::remove(part);
    fs::remove(staged(digest));
  }
}

}  // namespace
