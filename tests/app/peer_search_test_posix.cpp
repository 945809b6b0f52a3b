// The search for peers while an update downloads, between real hosts: network namespaces whose sockets
// carry real broadcasts. Each host's part is a disabled test of this program run again on that host.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/peer_search.h"
#include "app/update_plan.h"
#include "share/datagram.h"
#include "support/text.h"
#include "tests/common/namespaces.h"

namespace {

const std::vector<uint8_t> kDigest(20, 0xA7);
constexpr uint64_t kSize = 1234;

// A plain UDP socket on the query port that offers kDigest in answer to every query it receives after
// the first `ignored` ones, as a peer that starts staging the file later would.
class AnsweringPeer {
public:
  explicit AnsweringPeer(int ignored) : ignored_(ignored), socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    const int on = 1;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(wHttpShare::kQueryPort);
    EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    thread_ = std::thread([this] { answer(); });
  }
  ~AnsweringPeer() {
    stopping_ = true;
    thread_.join();
    close(socket_);
  }
  int answered() const { return answered_; }

private:
  void answer() {
    pollfd readable{socket_, POLLIN, 0};
    while (!stopping_) {
      if (poll(&readable, 1, 20) != 1) continue;
      uint8_t query[2048];
      sockaddr_in sender{};
      socklen_t length = sizeof sender;
      const ssize_t received = recvfrom(socket_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&sender), &length);
      if (received < 12 || query[3] != kPacketQuery || ignored_-- > 0) continue;
      wPacket offer = wPacket::compose("HS", kPacketVersion, kPacketAnswer);
      uint32_t requestId = 0;
      std::memcpy(&requestId, query + 8, sizeof requestId);
      offer.appendInteger(requestId);
      offer.appendInteger(kSize);
      offer.appendBytes(kDigest);
      offer.seal();
      sendto(socket_, offer.data(), offer.size(), 0, reinterpret_cast<sockaddr*>(&sender), length);
      ++answered_;
    }
  }

  int ignored_;
  int socket_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// The peers recorded for kDigest, as address texts.
std::set<std::string> offeredBy() {
  std::lock_guard lock(PeerOffers.lock);
  std::set<std::string> peers;
  const auto offers = PeerOffers.byDigest.find(kDigest);
  if (offers == PeerOffers.byDigest.end()) return peers;
  for (const wSockaddrIn& peer : offers->second) peers.insert(toUtf8(formatIPv4(peer.address, peer.port)));
  return peers;
}

// Host 2 holds a peer that ignores the first lookup and answers every later query; host 1 searches for
// the file with an answering peer of its own beside it, as its own share service would be.
TEST(PeerSearch, FindsAPeerThatAnswersOnlyLaterAndNeverItself) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for test hosts";
  TestHosts hosts(2, "orxsearch");
  ChildProcess late(hosts.onHost(2, disabledTestsOfThisProgram("DISABLED_SearchPeer.AnswersAfterTheFirstQuery")));
  ASSERT_TRUE(late.waitForLine("serving")) << late.output();
  ChildProcess searcher(hosts.onHost(1, disabledTestsOfThisProgram("DISABLED_SearchHost.*")));
  EXPECT_EQ(searcher.finish(), 0) << searcher.output();
  EXPECT_EQ(late.finish(), 0) << late.output();
}

TEST(DISABLED_SearchPeer, AnswersAfterTheFirstQuery) {
  AnsweringPeer peer(1);
  std::cout << "serving" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  EXPECT_GE(peer.answered(), 1);
}

TEST(DISABLED_SearchHost, AsksAgainUntilALatePeerAnswers) {
  AnsweringPeer own(0);
  PeerSearch.begin({{kDigest, u"file.dat", kSize}});
  EXPECT_TRUE(offeredBy().empty()) << "only this host's own peer answered the first lookup";
  EXPECT_TRUE(PeerSearch.waitForOffer(std::chrono::seconds(10), [] { return !offeredBy().empty(); }));
  PeerSearch.end();
  EXPECT_EQ(offeredBy(), std::set<std::string>{"10.77.0.2:1011"});
  EXPECT_GE(own.answered(), 2) << "the own peer answered the first lookup and a later one";
  EXPECT_FALSE(PeerSearch.isOpen());
}

}  // namespace
