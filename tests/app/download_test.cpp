// Where each planned file is asked for (the share form for peers and share servers, the URL prefix with
// percent-encoded path components otherwise), and the download phase against servers and peers of the
// test's own on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/download.h"
#include "app/update_plan.h"
#include "app/update_request.h"
#include "json/json.h"
#include "support/files.h"
#include "support/text.h"
#include "tests/app/apply_test.h"
#include "tests/common/gzip.h"
#include "tests/common/loopback.h"
#include "tests/common/scripted_server.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait_until.h"

namespace {

struct UrlCase {
  const char* name;
  std::u16string urlPrefix;
  std::u16string path;  // "/" separated; the plan holds it in native form
  bool fromPeer;
  bool fromHttpShare;
  std::u16string url;
};

class DownloadUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(DownloadUrl, NamesTheFileAtTheSource) {
  const UrlCase& test = GetParam();
  std::u16string path = test.path;
  std::replace(path.begin(), path.end(), u'/', kPathSeparator);
  const wHttpShare::FileInfo expected{fromHex(u"A9993E364706816ABA3E25717850C26C9CD0D89D"), path, 1234};
  const std::u16string digestText = toHex(expected.hash);
  const std::u16string stagedPath;
  FailedPeers failedPeers;
  const DownloadJob job{.stagedPath = stagedPath,
                        .digestText = digestText,
                        .expected = expected,
                        .urlPrefix = test.urlPrefix,
                        .failedPeers = failedPeers};
  FromHttpShare = test.fromHttpShare;
  const std::u16string source = test.fromPeer ? u"10.0.0.2:1011" : u"updates.example:8080";
  EXPECT_EQ(toUtf8(downloadUrl(job, source, test.fromPeer)), toUtf8(test.url));
  FromHttpShare = false;
}

const std::u16string kGetFile = u"/GetFile?hash=A9993E364706816ABA3E25717850C26C9CD0D89D&size=1234";

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadUrl,
    ::testing::Values(
        UrlCase{"PeerGetsTheShareForm", u"/files", u"bin/my app.dll", true, false, u"http://10.0.0.2:1011" + kGetFile},
        UrlCase{"ShareServerGetsTheShareForm", u"/files", u"bin/my app.dll", false, true,
                u"http://updates.example:8080" + kGetFile},
        UrlCase{"PrefixAndEncodedComponents", u"/files", u"bin/my app.dll", false, false,
                u"http://updates.example:8080/files/bin/my%20app.dll"},
        UrlCase{"PrefixEndingInSlash", u"/files/", u"bin/app.dll", false, false,
                u"http://updates.example:8080/files/bin/app.dll"},
        UrlCase{"RootPrefix", u"/", u"app.dll", false, false, u"http://updates.example:8080/app.dll"},
        UrlCase{"PrefixWithoutLeadingSlash", u"files", u"app.dll", false, false,
                u"http://updates.example:8080/files/app.dll"},
        UrlCase{"EmptyComponentGivesOneSlash", u"/files", u"bin//app.dll", false, false,
                u"http://updates.example:8080/files/bin/app.dll"},
        UrlCase{"NonAsciiAndReservedCharacters", u"/", u"donn\u00E9es/a+b&c?d#e.txt", false, false,
                u"http://updates.example:8080/donn%C3%A9es/a%2Bb%26c%3Fd%23e.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

using Answer = ScriptedServer::Answer;

std::vector<uint8_t> digestOf(std::string_view content) {
  Sha1Context context;
  sha1Init(context);
  sha1Update(context, content.data(), static_cast<uint32_t>(content.size()));
  const Sha1Digest digest = sha1Final(context);
  return {digest.begin(), digest.end()};
}

Answer ok(std::string_view body) {
  return Answer{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body)};
}

// Answers the request targets it knows with their bodies, anything else with 404.
ScriptedServer::Handler serving(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const std::string& request) {
    const std::string target = request.substr(4, request.find(" HTTP/") - 4);
    const auto found = files.find(target);
    return found == files.end() ? Answer{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"} : ok(found->second);
  };
}

std::u16string domainOf(const ScriptedServer& server) { return fromUtf8("127.0.0.1:" + std::to_string(server.port())); }

std::string getFile(std::string_view content) {
  return "/GetFile?hash=" + toUtf8(toHex(digestOf(content))) + "&size=" + std::to_string(content.size());
}

// The download phase on a program folder of its own, with the plan, offers and domains a test gives it.
class DownloadPhase : public ::testing::Test {
protected:
  void SetUp() override { ModuleDirectory = folder_.path().u16string(); }
  void TearDown() override {
    ModuleDirectory = savedModuleDirectory_;
    UpdatePlan.clear();
    PeerOffers.byDigest.clear();
    DomainList = std::vector<std::u16string>();
  }

  static void plan(const std::u16string& name, std::string_view content) {
    UpdatePlan.push_back({digestOf(content), name, content.size()});
  }
  static void offer(std::string_view content, uint16_t port) {
    wSockaddrIn address;
    address.port = networkOrder(port);
    address.address = 0x0100007F;  // 127.0.0.1 in network byte order
    PeerOffers.byDigest[digestOf(content)].push_back(address);
  }
  std::filesystem::path staged(std::string_view content) const {
    return folder_.path() / "_update" / toUtf8(toHex(digestOf(content)));
  }
  // Where a download of the content is written until it verifies.
  std::filesystem::path partial(std::string_view content) const {
    return folder_.path() / "_update" / (toUtf8(toHex(digestOf(content))) + "." + std::to_string(content.size()) + ".part");
  }
  static void offer(std::string_view content, const ScriptedServer& peer) { offer(content, peer.port()); }
  static bool run() { return downloadUpdate(*parseObject(std::u16string(u"{}"))); }

  TempDir folder_;
  std::u16string savedModuleDirectory_ = ModuleDirectory;
};

// Short limits for the tests of slow sources, the defaults again afterwards.
class DownloadPhaseLimits : public DownloadPhase {
protected:
  void SetUp() override {
    DownloadPhase::SetUp();
    TransferLimits.allowance = std::chrono::milliseconds(1000);
  }
  void TearDown() override {
    TransferLimits = wTransferLimits();
    DownloadPhase::TearDown();
  }
};

// A peer that answers every request with the right head and then the body one byte every few seconds,
// as a hostile host that offered every digest would, until it is destroyed.
class TricklingPeer {
public:
  explicit TricklingPeer(std::string body)
      : body_(std::move(body)), listener_(loopback::listen()), port_(loopback::localPort(listener_)),
        thread_([this] { serve(); }) {}
  ~TricklingPeer() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    stopped_.notify_all();
    loopback::knock(port_);
    thread_.join();
    loopback::close(listener_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

private:
  void serve() {
    for (;;) {
      const loopback::Socket connection = loopback::accept(listener_);
      if (isStopping()) {
        loopback::close(connection);
        return;
      }
      ++connections_;
      loopback::receive(connection, 4096);
      bool open = loopback::sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n");
      for (size_t sent = 0; open && sent < body_.size() && !waitOrStop(); ++sent) {
        open = loopback::sendAll(connection, body_.substr(sent, 1));
      }
      loopback::close(connection);
    }
  }
  bool isStopping() {
    std::lock_guard guard(lock_);
    return stopping_;
  }
  // True once the peer is being destroyed.
  bool waitOrStop() {
    std::unique_lock guard(lock_);
    return stopped_.wait_for(guard, std::chrono::seconds(5), [this] { return stopping_; });
  }

  std::string body_;
  loopback::Socket listener_;
  uint16_t port_;
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread thread_;
};

const std::string kOne = "first file", kTwo = "second file";

// A peer that answers wrongly, whatever the form of its wrong answer, is asked once and never again;
// the files come from the other peer or the server, and nothing of the wrong answers stays.
struct WrongAnswer {
  const char* name;
  std::string (*answer)(std::string_view wanted);
};

class DownloadPhaseWrongPeer : public DownloadPhase, public ::testing::WithParamInterface<WrongAnswer> {};

TEST_P(DownloadPhaseWrongPeer, IsAskedOnceAndTheFilesComeFromElsewhere) {
  ScriptedServer wrong([](const std::string& request) {
    const size_t size = std::stoul(request.substr(request.find("size=") + 5));
    return Answer{GetParam().answer(std::string(size, 'x'))};
  });
  ScriptedServer holder(serving({{getFile(kOne), kOne}}));
  ScriptedServer server(serving({{"/two", kTwo}}));
  plan(u"one", kOne);
  plan(u"two", kTwo);
  offer(kOne, wrong);
  offer(kOne, holder);
  offer(kTwo, wrong);
  DomainList = {domainOf(server)};

  EXPECT_TRUE(run());
  EXPECT_EQ(readFile(staged(kOne)), kOne);
  EXPECT_EQ(readFile(staged(kTwo)), kTwo);
  EXPECT_EQ(wrong.requests().size(), 1u);
  EXPECT_EQ(holder.requests().size(), 1u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /two HTTP/1.1\r\n"));
}

std::string head(std::string_view lines) { return "HTTP/1.1 200 OK\r\n" + std::string(lines) + "\r\n"; }

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadPhaseWrongPeer,
    ::testing::Values(
        WrongAnswer{"WrongBytes", [](std::string_view wrong) { return ok(wrong).bytes; }},
        WrongAnswer{"NotFound", [](std::string_view) { return std::string("HTTP/1.1 404 Not Found\r\n\r\n"); }},
        WrongAnswer{"AnnouncesMore",
                    [](std::string_view wrong) {
                      return head("Content-Length: " + std::to_string(wrong.size() + 1) + "\r\n") + std::string(wrong) + "x";
                    }},
        WrongAnswer{"LongerUntilClose", [](std::string_view wrong) { return head("") + std::string(wrong) + "more"; }},
        WrongAnswer{"PackedFarBeyond",
                    [](std::string_view) { return head("Content-Encoding: gzip\r\n") + gzip(std::string(1 << 20, 'z')); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The trickled bytes are the right ones: only the time it takes them to arrive is wrong.
TEST_F(DownloadPhaseLimits, ATricklingPeerIsDroppedAndTheServerServes) {
  TricklingPeer slow{kOne};
  ScriptedServer server(serving({{"/one", kOne}}));
  plan(u"one", kOne);
  offer(kOne, slow.port());
  DomainList = {domainOf(server)};

  EXPECT_TRUE(run());
  EXPECT_EQ(readFile(staged(kOne)), kOne);
  EXPECT_EQ(slow.connections(), 1);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Each trickling peer holds its attempt to the end of its deadline: the peers' share of time for the
// file is spent after two of them, and the third is never asked.
TEST_F(DownloadPhaseLimits, ThePeersOfAFileShareACappedTime) {
  TricklingPeer peers[3] = {TricklingPeer{kOne}, TricklingPeer{kOne}, TricklingPeer{kOne}};
  ScriptedServer server(serving({{"/one", kOne}}));
  plan(u"one", kOne);
  for (const TricklingPeer& peer : peers) offer(kOne, peer.port());
  DomainList = {domainOf(server)};

  EXPECT_TRUE(run());
  EXPECT_EQ(readFile(staged(kOne)), kOne);
  EXPECT_EQ(peers[0].connections() + peers[1].connections() + peers[2].connections(), 2);
  EXPECT_EQ(server.requests().size(), 1u);
}

// A peer whose staging of a file ends while it streams it: the first request gets the head announcing
// the whole file and the first half of it, then (once the test has looked) the connection ends; every
// later request gets its file whole.
class StagingPeer {
public:
  explicit StagingPeer(std::map<std::string, std::string> files)
      : files_(std::move(files)), listener_(loopback::listen()), port_(loopback::localPort(listener_)),
        thread_([this] { serve(); }) {}
  ~StagingPeer() {
    release();
    stopping_ = true;
    loopback::knock(port_);
    thread_.join();
    loopback::close(listener_);
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  // Waits until the first half of the first file asked for has been sent; its request target.
  std::string waitForHalf() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return !halfSent_.empty(); });
    return halfSent_;
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

private:
  void serve() {
    for (;;) {
      const loopback::Socket connection = loopback::accept(listener_);
      if (stopping_) {
        loopback::close(connection);
        return;
      }
      const std::string request = loopback::receive(connection, 4096);
      const std::string target = request.substr(4, request.find(" HTTP/") - 4);
      const std::string& body = files_.at(target);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      if (requests_++ == 0) {
        loopback::sendAll(connection, head + body.substr(0, body.size() / 2));
        std::unique_lock guard(lock_);
        halfSent_ = target;
        changed_.notify_all();
        changed_.wait(guard, [this] { return released_; });
      } else {
        loopback::sendAll(connection, head + body);
      }
      loopback::close(connection);
    }
  }

  std::map<std::string, std::string> files_;
  loopback::Socket listener_;
  uint16_t port_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::string halfSent_;
  bool released_ = false;
  std::thread thread_;
};

// While it arrives, a file is written as <DIGEST>.<SIZE>.part in the staging folder, where the share
// service finds it. A stream that ends short sent no wrong byte: its peer is skipped for that file only
// and asked for the next one, while the server serves the first.
TEST_F(DownloadPhase, AStreamEndingShortSkipsItsPeerForThatFileOnly) {
  const std::string one(4096, '1'), two(4096, '2');
  StagingPeer peer({{getFile(one), one}, {getFile(two), two}});
  ScriptedServer server(serving({{"/one", one}, {"/two", two}}));
  plan(u"one", one);
  plan(u"two", two);
  offer(one, peer.port());
  offer(two, peer.port());
  DomainList = {domainOf(server)};

  bool succeeded = false;
  std::thread phase([&] { succeeded = run(); });
  const std::string cut = peer.waitForHalf() == getFile(one) ? one : two;
  const std::string whole = cut == one ? two : one;
  std::error_code absent;
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::file_size(partial(cut), absent) == cut.size() / 2; }))
      << absent.message();
  // Others may read it while it is written (on Windows: opened with FILE_SHARE_READ).
  EXPECT_EQ(readFile(partial(cut)), cut.substr(0, cut.size() / 2));
  EXPECT_FALSE(std::filesystem::exists(staged(cut)));
  peer.release();
  phase.join();

  EXPECT_TRUE(succeeded);
  EXPECT_EQ(readFile(staged(one)), one);
  EXPECT_EQ(readFile(staged(two)), two);
  EXPECT_FALSE(std::filesystem::exists(partial(cut)));
  EXPECT_EQ(peer.requests(), 2);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /" + std::string(cut == one ? "one" : "two") + " HTTP/1.1\r\n"));
}

TEST_F(DownloadPhase, ServersStartFromTheOneThatServedLast) {
  ScriptedServer current(serving({{"/one", kOne}}));
  ScriptedServer other(serving({{"/one", kOne}}));
  // The one that served last stands second, so that starting from the first item would show.
  do {
    DomainList = {domainOf(current), domainOf(other)};
  } while (DomainList.items()[1] != domainOf(current));
  DomainList.forEachFrom([&](const std::u16string& domain) { return domain == domainOf(current); });
  plan(u"one", kOne);

  EXPECT_TRUE(run());
  EXPECT_EQ(readFile(staged(kOne)), kOne);
  EXPECT_EQ(current.requests().size(), 1u);
  EXPECT_EQ(other.requests().size(), 0u);
}

TEST_F(DownloadPhase, AFileNoSourceHoldsEndsThePhaseAndWhatIsStagedStays) {
  ScriptedServer server(serving({{"/two", kTwo}}));
  DomainList = {domainOf(server)};
  plan(u"two", kTwo);
  plan(u"one", kOne);
  std::filesystem::create_directories(folder_.path() / "_update");
  std::ofstream(staged(kTwo), std::ios::binary) << kTwo;

  EXPECT_FALSE(run());
  EXPECT_EQ(readFile(staged(kTwo)), kTwo);
  EXPECT_FALSE(std::filesystem::exists(staged(kOne))) << "a 404 page is not kept";
  EXPECT_EQ(server.requests().size(), 1u) << "the staged file is not asked for";
}

// A download takes its staged name only once it is whole and verified: a stale staged file and what an
// earlier run left half-written under the temporary name are never taken, and nothing but the staged
// files stays.
TEST_F(DownloadPhase, StagesOnlyWholeVerifiedFiles) {
  ScriptedServer server(serving({{"/one", kOne}, {"/two", kTwo}}));
  DomainList = {domainOf(server)};
  plan(u"one", kOne);
  plan(u"two", kTwo);
  std::filesystem::create_directories(folder_.path() / "_update");
  std::ofstream(staged(kOne), std::ios::binary) << "stale";
  std::ofstream(partial(kTwo), std::ios::binary) << kTwo.substr(0, 3);

  EXPECT_TRUE(run());
  EXPECT_EQ(readFile(staged(kOne)), kOne);
  EXPECT_EQ(readFile(staged(kTwo)), kTwo);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path() / "_update")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {staged(kOne).filename().string(), staged(kTwo).filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(server.requests().size(), 2u);
}

// Downloads, the journal and the swap all go through "_update": when it is a link, nothing is fetched
// and nothing is written where it leads.
TEST_F(DownloadPhase, AStagingFolderThatIsALinkIsRefused) {
  const TempDir outside;
  if (const std::string error = makeFolderLink(outside.path(), folder_.path() / "_update"); !error.empty()) {
    GTEST_SKIP() << "cannot make a folder link here: " << error;
  }
  ScriptedServer server(serving({{"/one", kOne}}));
  DomainList = {domainOf(server)};
  plan(u"one", kOne);

  EXPECT_FALSE(run());
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
