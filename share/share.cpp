/*
 * Keeps the UDP side of the share: one socket bound per local IPv4 address, kept in step with the
 * machine's addresses by rebind. A lookup registers a callback under a random request id, sends
 * its queries through every socket, waits a fixed time and unregisters. When the service thread is
 * not running, a lookup binds sockets itself and closes them when it ends. wDigestOrder gives the
 * digest tables a byte-wise order.
 */
#include "share/share.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "share/datagram.h"
#include "share/endpoints.h"

wHttpShare HttpShare;

namespace {

// Request ids come from one generator for the whole process, seeded once at start-up.
uint32_t nextRequestId() {
  static std::mutex lock;
  static std::mt19937 generator(std::random_device{}());
  std::lock_guard guard(lock);
  return generator();
}

const wSockaddrIn kQueryDestination{kFamilyIPv4, networkOrder(wHttpShare::kQueryPort), 0xFFFFFFFF};

}  // namespace

bool wDigestOrder::operator()(const std::vector<uint8_t>& left, const std::vector<uint8_t>& right) const {
  const size_t common = std::min(left.size(), right.size());
  // memcmp is skipped when either vector is empty, since an empty vector's data() may be null.
  const int order = common == 0 ? 0 : std::memcmp(left.data(), right.data(), common);
  // When the common bytes are equal, the shorter vector sorts first: {1} comes before {1, 0}.
  return order != 0 ? order < 0 : left.size() < right.size();
}

wHttpShare::wHttpShare() : httpServer(std::make_unique<HttpServer>(*this)) {}

wHttpShare::~wHttpShare() { stop(); }

std::shared_ptr<wHttpShare::Socket> wHttpShare::bindSocket(const wUnicastAddress& local) {
  const uint32_t address = local.address.address;
  auto socket = std::make_shared<Socket>(*this, local.prefixLength);
  if (socket->bindDatagram(address, port) != 0) {
    log(u"[wHttpShare] Failed to bind(UDP). {}", formatIPv4(address, networkOrder(port)));
    return nullptr;
  }
  // One zero byte that every receiver drops: it makes the new address known on the network.
  socket->sendTo({1, new uint8_t[1]{0}}, true, {kFamilyIPv4, networkOrder(port), 0xFFFFFFFF}, nullptr);
  log(u"[wHttpShare] Bound(UDP). {}", formatIPv4(socket->localAddress().address, socket->localAddress().port));
  return socket;
}

void wHttpShare::rebind() {
  // Starts from a copy of every known socket and strikes off each address still present whose
  // handle is open. What remains is closed and dropped: addresses that went away, and sockets
  // found closed at a present address. Those are bound afresh only at the next rebind.
  std::map<uint32_t, std::shared_ptr<Socket>> leftOver = sockets;
  for (const wUnicastAddress& entry : listLocalAddresses()) {
    const uint32_t address = entry.address.address;
    const auto known = leftOver.find(address);
    if (known == leftOver.end()) {
      // A failed bind leaves the address out of sockets, so the next rebind tries it again.
      if (auto socket = bindSocket(entry)) sockets[address] = std::move(socket);
    } else if (known->second->handle() != kInvalidSocket) {
      leftOver.erase(known);
    }
  }
  for (const auto& [address, socket] : leftOver) {
    socket->close();
    sockets.erase(address);
  }
}

void wHttpShare::closeSockets() {
  for (const auto& [address, socket] : sockets) socket->close();
  sockets.clear();
  while (socketCount.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void wHttpShare::sendThroughEverySocket(wPacket& message) {
  for (const auto& [address, socket] : sockets) socket->sendMessage(message, kQueryDestination);
}

uint32_t wHttpShare::beginLookup(LookupCallback callback) {
  // Without the service thread nobody keeps sockets bound, so the lookup binds them now.
  if (!isRunning()) rebind();
  const uint32_t requestId = nextRequestId();
  std::unique_lock lock(pendingLock);
  pendingLookups[requestId] = std::move(callback);
  return requestId;
}

void wHttpShare::sendQueries(uint32_t requestId, std::span<const FileInfo> records) {
  for (wPacket& query : composeQueries(magic, requestId, records)) sendThroughEverySocket(query);
}

void wHttpShare::endLookup(uint32_t requestId) {
  // The callback's data need not outlive this call: once the registration is gone (taking the lock
  // exclusively waits for deliveries under way), no answer reaches it.
  {
    std::unique_lock lock(pendingLock);
    pendingLookups.erase(requestId);
  }
  // Pairs with the rebind in beginLookup: sockets opened for a lookup outside the service are
  // closed again.
  if (!isRunning()) closeSockets();
}

void wHttpShare::lookup(std::span<const FileInfo> records, LookupCallback callback) {
  const uint32_t requestId = beginLookup(std::move(callback));
  sendQueries(requestId, records);
  std::this_thread::sleep_for(std::chrono::milliseconds(kLookupWaitMilliseconds));
  endLookup(requestId);
}
