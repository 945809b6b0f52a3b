#pragma once
// wHttpShare: the LAN share service. Machines of one network find out which of them already hold a file
// (by SHA-1 digest and size) with UDP datagrams, and fetch it from each other over HTTP. One object per
// process (HttpShare). Not started, it only runs lookups: each binds one UDP socket per local IPv4
// address, broadcasts its queries, collects the answers and closes the sockets again.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.h"
#include "net/address.h"
#include "share/answer_budget.h"
#include "net/address_watch.h"
#include "support/format.h"
#include "support/thread.h"

class wHasher;
class wPacket;

// Digests ordered byte-wise as unsigned bytes, a shorter one that is a prefix of a longer one first.
struct wDigestOrder {
  bool operator()(const std::vector<uint8_t>& left, const std::vector<uint8_t>& right) const;
};

class wHttpShare : private wThread {
public:
  // A file known by digest. hash: the 20-byte SHA-1, empty when unknown; path: full, relative to the
  // program folder, or empty (records read from a datagram); size: all ones when unknown or missing.
  struct FileInfo {
    std::vector<uint8_t> hash;
    std::u16string path;
    uint64_t size = UINT64_MAX;
  };
  class Socket;
  class HttpServer;
  // An offer: the digest and size a peer announced (path empty) and the address it answered from.
  using LookupCallback = std::function<void(FileInfo& offer, const wSockaddrIn* peer)>;

  static constexpr uint16_t kQueryPort = 1011;
  static constexpr uint32_t kLookupWaitMilliseconds = 200;

  wHttpShare();
  ~wHttpShare();
  wHttpShare(const wHttpShare&) = delete;
  wHttpShare& operator=(const wHttpShare&) = delete;

  // Brings the socket map in line with the machine's IPv4 unicast addresses.
  void rebind();
  // Closes every socket and returns once each one is gone.
  void closeSockets();
  // Asks every peer of the network which of the records' files it holds, calls callback (on engine
  // threads) for every offer that arrives within the fixed wait, and returns after the wait.
  void lookup(std::span<const FileInfo> records, LookupCallback callback);
  // The parts of a lookup, for one that stays open while its caller works: beginLookup binds the
  // sockets (unless the service is started) and registers callback under a fresh request id, which it
  // returns; sendQueries asks for the records under that id, as often as the caller likes; endLookup
  // drops the registration (waiting for deliveries under way) and closes the sockets it bound. One
  // thread begins and ends a lookup; sendQueries may run on others in between.
  uint32_t beginLookup(LookupCallback callback);
  void sendQueries(uint32_t requestId, std::span<const FileInfo> records);
  void endLookup(uint32_t requestId);
  // Runs the service started: the HTTP server listens on port ("/GetFile", "/GetHashes"), and a thread of
  // its own named name keeps sockets on port on every local address, re-bound as addresses come and go,
  // answering queries from the hasher's table (the host supplies the hasher, whose thread the service
  // runs). Returns 0, or the error that kept the HTTP server from listening (nothing is started then).
  // stopService() ends it.
  uint32_t startService(std::u16string_view name);
  void stopService();
  // Whether the service's own thread runs (a host started it).
  using wThread::isRunning;

  // The record of a full path: SHA-1 of its content read in 64 KiB blocks, and its size. A missing,
  // unreadable or directory path gives an empty hash and size all ones.
  static FileInfo fileInfoOf(const std::u16string& path);
  // fileInfoOf for every path, in order; many files are hashed on every processor at once, each file
  // still read once, from start to end, by one thread.
  static std::vector<FileInfo> fileInfosOf(const std::vector<std::u16string>& paths);
  // Calls work(i) for every i below count, on every processor at once when count is large.
  static void forEachInParallel(size_t count, const std::function<void(size_t)>& work);

  // HTTP requests other than the two endpoints; true when taken. The service's own takes none (404).
  virtual bool onHttpRequest(wHttpServerHttpContext* context);

  // Handles one datagram that a socket of the service received from sender.
  void onDatagram(Socket& socket, const uint8_t* bytes, uint32_t count, const wSockaddrIn& sender);

  // Log lines of the service go to logSink; without one they are not even formatted.
  template <typename... Args>
  void log(std::u16string_view pattern, const Args&... args) const {
    if (logSink) logSink(formatText(pattern, args...));
  }

  std::shared_ptr<wHasher> hasher;  // the table of local files that queries are answered from
  std::unique_ptr<HttpServer> httpServer;
  std::atomic<bool> rebindRequested{false};
  std::atomic<bool> addressChanged{false};
  std::function<void(std::u16string_view)> logSink;
  uint16_t port = 0;  // host order; 0 lets the system choose (lookups of a service not started)
  const std::string_view magic{"HS", 2};
  std::atomic<int32_t> socketCount{0};
  std::map<uint32_t, std::shared_ptr<Socket>> sockets;  // by local IPv4 address (network byte order)
  std::map<uint32_t, LookupCallback> pendingLookups;    // by request id
  std::shared_mutex pendingLock;
  wAnswerBudget answerBudget;  // answer bytes each querier may still be sent

private:
  bool begin() override;
  bool loop() override;
  void end() override;
  void answerQuery(Socket& socket, wPacket& query, const wSockaddrIn& sender);
  void deliverAnswer(Socket& socket, wPacket& answer, const wSockaddrIn& sender);
  void sendThroughEverySocket(wPacket& message);
  std::shared_ptr<Socket> bindSocket(const wUnicastAddress& local);

  std::unique_ptr<wAddressWatch> addressWatch_;  // while started
};

// The process's share service, built during static initialisation.
extern wHttpShare HttpShare;
