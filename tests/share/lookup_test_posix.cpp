// Lookups between real hosts: network namespaces whose sockets carry real broadcasts. Each host's part is
// a disabled test of this program run again on that host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "share/datagram.h"
#include "share/hasher.h"
#include "tests/common/namespaces.h"
#include "tests/share/share_test.h"

namespace {

using Offer = std::pair<uint32_t, std::string>;  // digest seed, "address:port"

// The seeds of a comma-separated list in the environment variable name.
std::vector<uint32_t> seedsFrom(const char* name) {
  std::vector<uint32_t> seeds;
  std::stringstream list(std::getenv(name) ? std::getenv(name) : "");
  for (std::string seed; std::getline(list, seed, ',');) seeds.push_back(static_cast<uint32_t>(std::stoul(seed)));
  return seeds;
}

uint32_t seedOf(const std::vector<uint8_t>& digest, uint32_t most = 100) {
  for (uint32_t seed = 0; seed < most; ++seed) {
    if (digestOf(seed) == digest) return seed;
  }
  return UINT32_MAX;
}

std::string text(const wSockaddrIn& address) {
  const std::u16string formatted = formatIPv4(address.address, address.port);
  return std::string(formatted.begin(), formatted.end());
}

// A share service answering on the query port for the files of seeds.
struct Peer {
  explicit Peer(const std::vector<uint32_t>& seeds) {
    share.port = wHttpShare::kQueryPort;
    share.hasher = std::make_shared<wHasher>();
    std::vector<wHttpShare::FileInfo> held;
    for (const uint32_t seed : seeds) held.push_back({digestOf(seed), u"f" + std::u16string(1, u'a' + seed), seed + 1000});
    share.hasher->publish(held);
    share.rebind();
  }
  ~Peer() { share.closeSockets(); }
  wHttpShare share;
};

// Looks the seeds up through the process's service and returns the offers, each once.
std::set<Offer> lookUp(const std::vector<uint32_t>& seeds) {
  std::vector<wHttpShare::FileInfo> plan;
  for (const uint32_t seed : seeds) plan.push_back(recordOf(seed));
  std::mutex lock;
  std::set<Offer> offers;
  HttpShare.lookup(plan, [&](wHttpShare::FileInfo& offer, const wSockaddrIn* peer) {
    std::lock_guard guard(lock);
    EXPECT_EQ(offer.size, seedOf(offer.hash) + 1000);
    offers.emplace(seedOf(offer.hash), text(*peer));
  });
  return offers;
}

void expectLookupLeftNothingBehind() {
  EXPECT_TRUE(HttpShare.sockets.empty());
  EXPECT_EQ(HttpShare.socketCount.load(), 0);
  std::shared_lock lock(HttpShare.pendingLock);
  EXPECT_TRUE(HttpShare.pendingLookups.empty());
}

// --- One host: a private network with only its loopback interface.

TEST(ShareLookup, OnOneHost) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for a private network";
  runInNamespaces("--net", "ip link set lo up", "DISABLED_OneHost.*");
}

TEST(DISABLED_OneHost, PeerOnTheSameHostOffersWhatItHolds) {
  Peer peer({1, 2, 5});
  const std::set<Offer> offers = lookUp({1, 3, 2});
  EXPECT_EQ(offers, (std::set<Offer>{{1, "127.0.0.1:1011"}, {2, "127.0.0.1:1011"}}));
  expectLookupLeftNothingBehind();
}

TEST(DISABLED_OneHost, NoPeerMeansNoOffersAndTheSocketsAreClosed) {
  EXPECT_TRUE(lookUp({1}).empty());
  expectLookupLeftNothingBehind();
}

TEST(DISABLED_OneHost, RebindFollowsTheMachinesAddresses) {
  ASSERT_EQ(std::system("ip addr add 10.9.1.1/24 dev lo && ip addr add 10.9.2.1/24 dev lo"), 0);
  std::mutex lock;
  std::multiset<std::string> log;  // sockets close on engine threads, in any order
  const auto logged = [&] {
    std::lock_guard guard(lock);
    return std::exchange(log, {});
  };
  wHttpShare share;
  share.port = wHttpShare::kQueryPort;
  share.logSink = [&](std::u16string_view line) {
    std::lock_guard guard(lock);
    log.emplace(line.begin(), line.end());
  };
  const auto socketsNow = [&] {
    std::map<uint32_t, const wSocket*> now;
    for (const auto& [address, socket] : share.sockets) now[address] = socket.get();
    return now;
  };
  share.rebind();
  EXPECT_EQ(socketsNow().size(), 3u);
  EXPECT_EQ(logged(), (std::multiset<std::string>{"[wHttpShare] Bound(UDP). 127.0.0.1:1011",
                                                  "[wHttpShare] Bound(UDP). 10.9.1.1:1011",
                                                  "[wHttpShare] Bound(UDP). 10.9.2.1:1011"}));
  const auto before = socketsNow();
  share.rebind();
  EXPECT_EQ(socketsNow(), before);

  ASSERT_EQ(std::system("ip addr del 10.9.1.1/24 dev lo && ip addr add 10.9.3.1/24 dev lo"), 0);
  share.rebind();
  const auto after = socketsNow();
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(after.count(0x0101090A), 0u);
  EXPECT_EQ(after.at(0x0102090A), before.at(0x0102090A));
  share.closeSockets();
  EXPECT_EQ(logged(), (std::multiset<std::string>{"[wHttpShare] Bound(UDP). 10.9.3.1:1011",
                                                  "[wHttpShare] Closed(UDP). 10.9.1.1:1011",
                                                  "[wHttpShare] Closed(UDP). 127.0.0.1:1011",
                                                  "[wHttpShare] Closed(UDP). 10.9.2.1:1011",
                                                  "[wHttpShare] Closed(UDP). 10.9.3.1:1011"}));
  EXPECT_EQ(share.socketCount.load(), 0);
}

// A plain UDP socket on the query port that answers the first query it receives with an offer of seed 1,
// once `release` allows it.
class HeldBackPeer {
public:
  HeldBackPeer() : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(wHttpShare::kQueryPort);
    EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    thread_ = std::thread([this] { answerOnce(); });
  }
  ~HeldBackPeer() {
    thread_.join();
    close(socket_);
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  void waitUntilAnswered() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return answered_; });
  }

private:
  void answerOnce() {
    uint8_t query[2048];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t received = recvfrom(socket_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    ASSERT_GE(received, 12);
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return released_; });
    wPacket answer = wPacket::compose("HS", 1, 2);
    uint32_t requestId = 0;
    std::memcpy(&requestId, query + 8, sizeof requestId);
    answer.appendInteger(requestId);
    answer.appendInteger(uint64_t{1001});
    answer.appendBytes(digestOf(1));
    answer.seal();
    sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&sender), length);
    answered_ = true;
    changed_.notify_all();
  }

  int socket_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool released_ = false;
  bool answered_ = false;
};

TEST(DISABLED_OneHost, AnAnswerWithinTheWaitIsRecorded) {
  HeldBackPeer peer;
  peer.release();
  EXPECT_EQ(lookUp({1}), (std::set<Offer>{{1, "127.0.0.1:1011"}}));
}

TEST(DISABLED_OneHost, AnAnswerAfterTheLookupEndedIsNotRecorded) {
  HeldBackPeer peer;
  std::atomic<int> calls{0};
  HttpShare.lookup(std::vector<wHttpShare::FileInfo>{recordOf(1)},
                   [&](wHttpShare::FileInfo&, const wSockaddrIn*) { ++calls; });
  peer.release();
  peer.waitUntilAnswered();
  EXPECT_EQ(calls.load(), 0);
  expectLookupLeftNothingBehind();
}

// A UDP socket bound to address:port (host order), sharing the port with the others of the test.
int boundDatagram(const char* address, uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  inet_pton(AF_INET, address, &local.sin_addr);
  EXPECT_EQ(bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << address << ":" << port;
  return socket;
}

// The request id travels by broadcast, so any host may answer a lookup. The querier's socket on
// 127.0.0.1 takes an offer from the query port of its own subnet only: not from another port, and not
// from an address of another subnet (10.9.4.1/24, though it sits on the same machine).
TEST(DISABLED_OneHost, OffersCountOnlyFromTheQueryPortOfTheSubnet) {
  ASSERT_EQ(std::system("ip addr add 10.9.4.1/24 dev lo"), 0);
  const int listener = boundDatagram("0.0.0.0", wHttpShare::kQueryPort);
  const int senders[] = {listener, boundDatagram("127.0.0.1", 4242),
                         boundDatagram("10.9.4.1", wHttpShare::kQueryPort)};
  std::thread answering([&] {
    uint8_t query[2048];
    sockaddr_in querier{};
    socklen_t length = sizeof querier;
    do {
      length = sizeof querier;
      ASSERT_GE(recvfrom(listener, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&querier), &length), 12);
    } while (querier.sin_addr.s_addr != htonl(INADDR_LOOPBACK));
    wPacket answer = wPacket::compose("HS", 1, 2);
    uint32_t requestId = 0;
    std::memcpy(&requestId, query + 8, sizeof requestId);
    answer.appendInteger(requestId);
    answer.appendInteger(uint64_t{1001});
    answer.appendBytes(digestOf(1));
    answer.seal();
    for (const int sender : senders) {
      sendto(sender, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&querier), length);
    }
  });
  const std::set<Offer> offers = lookUp({1});
  answering.join();
  for (const int sender : senders) close(sender);
  EXPECT_EQ(offers, (std::set<Offer>{{1, "127.0.0.1:1011"}}));
}

// --- A LAN: hosts 1 to 4, host 4 without a default route; hosts 1 and 3 also on a second LAN.

std::vector<std::string> withHeld(const std::string& seeds, const std::string& tests) {
  std::vector<std::string> command = {"/usr/bin/env", "ORX_HELD=" + seeds};
  for (const std::string& argument : disabledTestsOfThisProgram(tests)) command.push_back(argument);
  return command;
}

std::set<Offer> offersPrinted(const std::string& output) {
  std::set<Offer> offers;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word, address;
    uint32_t seed = 0;
    if (words >> word >> seed >> address && word == "offer") offers.emplace(seed, address);
  }
  return offers;
}

TEST(ShareLookup, BetweenHostsOfALan) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for test hosts";
  TestHosts hosts(4, "orxshare");
  hosts.addSecondLan({1, 3});
  ChildProcess second(hosts.onHost(2, withHeld("1,2", "DISABLED_LanHost.Serve")));
  ChildProcess third(hosts.onHost(3, withHeld("1", "DISABLED_LanHost.Serve")));
  ASSERT_TRUE(second.waitForLine("serving")) << second.output();
  ASSERT_TRUE(third.waitForLine("serving")) << third.output();

  const struct {
    int host;
    std::set<Offer> offers;
  } lookups[] = {
      // Two interfaces: the query leaves through both, and host 3 answers on both.
      {1, {{1, "10.77.0.2:1011"}, {2, "10.77.0.2:1011"}, {1, "10.77.0.3:1011"}, {1, "10.77.1.3:1011"}}},
      // No default route.
      {4, {{1, "10.77.0.2:1011"}, {2, "10.77.0.2:1011"}, {1, "10.77.0.3:1011"}}},
  };
  for (const auto& lookup : lookups) {
    ChildProcess querier(hosts.onHost(lookup.host, withHeld("1,2,3", "DISABLED_LanHost.LookUp")));
    EXPECT_EQ(querier.finish(), 0) << querier.output();
    EXPECT_EQ(offersPrinted(querier.output()), lookup.offers) << "lookup on host " << lookup.host;
  }
  EXPECT_EQ(second.finish(), 0) << second.output();
  EXPECT_EQ(third.finish(), 0) << third.output();
}

// Serves the files of ORX_HELD on the query port until standard input ends.
TEST(DISABLED_LanHost, Serve) {
  Peer peer(seedsFrom("ORX_HELD"));
  EXPECT_FALSE(peer.share.sockets.empty());
  std::cout << "serving" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
}

// Looks up the files of ORX_HELD and prints each offer as "offer SEED ADDRESS:PORT".
TEST(DISABLED_LanHost, LookUp) {
  for (const Offer& offer : lookUp(seedsFrom("ORX_HELD"))) {
    std::cout << "offer " << offer.first << " " << offer.second << std::endl;
  }
  expectLookupLeftNothingBehind();
}

}  // namespace
