/*
 * Tracks which peers offer the planned files while they download. begin copies the records and
 * registers a lookup callback that drops offers from this machine's addresses, records the others
 * in PeerOffers and wakes any waiter. It sends a query for every record, sleeps the lookup's fixed
 * wait, then starts a thread that asks again for the unfetched records every askAgainEvery until
 * end. lock_ guards the fetched flags, the stop flag and the offer count, while sending_ keeps the
 * sends from begin, askFor and that thread apart.
 */
#include "app/peer_search.h"

#include <cstring>

#include "app/update_plan.h"
#include "net/address.h"

wSwarmTimings SwarmTimings;
wPeerSearch PeerSearch;

bool isOwnAddress(uint32_t address, const std::vector<uint32_t>& localAddresses) {
  uint8_t bytes[4];
  // The first byte in memory is the address's first octet, so any 127.x.x.x address is loopback.
  std::memcpy(bytes, &address, sizeof bytes);  // network byte order: the first byte first
  if (bytes[0] == 127) return true;
  for (const uint32_t local : localAddresses) {
    if (local == address) return true;
  }
  return false;
}

wPeerSearch::~wPeerSearch() { end(); }

void wPeerSearch::begin(const std::vector<wHttpShare::FileInfo>& records) {
  records_ = records;
  // One flag per record, at the same index that fetched() is given.
  fetched_.assign(records.size(), false);
  stopping_ = false;
  std::vector<uint32_t> localAddresses;
  for (const wUnicastAddress& local : listLocalAddresses()) localAddresses.push_back(local.address.address);
  // The local addresses are captured by value and listed once, when the search begins.
  requestId_ = HttpShare.beginLookup([this, localAddresses](wHttpShare::FileInfo& offer, const wSockaddrIn* peer) {
    if (isOwnAddress(peer->address, localAddresses)) return;
    recordOffer(offer, peer);
    offerArrived();
  });
  open_ = true;
  {
    std::lock_guard sending(sending_);
    HttpShare.sendQueries(requestId_, records_);
  }
  // The caller is held for the lookup's whole fixed wait before the repeat thread starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(wHttpShare::kLookupWaitMilliseconds));
  asking_ = std::thread([this] { askAgainPeriodically(); });
}

void wPeerSearch::fetched(size_t index) {
  std::lock_guard lock(lock_);
  if (index < fetched_.size()) fetched_[index] = true;
}

void wPeerSearch::offerArrived() {
  {
    std::lock_guard lock(lock_);
    ++offers_;
  }
  offered_.notify_all();
}

bool wPeerSearch::waitForOffer(std::chrono::milliseconds wait, const std::function<bool()>& offered) {
  if (!open_) return false;
  const auto until = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(lock_);
  for (;;) {
    // Taking the count before offered() runs unlocked means an offer arriving during that check
    // changes the count, so the wait below returns at once instead of missing it.
    const uint64_t seen = offers_;
    lock.unlock();
    if (offered()) return true;
    lock.lock();
    // Returns false at the deadline without checking offered() once more.
    if (!offered_.wait_until(lock, until, [&] { return offers_ != seen; })) return false;
  }
}

bool wPeerSearch::askFor(const wHttpShare::FileInfo& record, std::chrono::milliseconds wait,
                         const std::function<bool()>& offered) {
  if (!open_) return false;
  {
    std::lock_guard sending(sending_);
    HttpShare.sendQueries(requestId_, std::span(&record, 1));
  }
  return waitForOffer(wait, offered);
}

// The sockets and the registration stay the same: peers answer the same request id every time.
void wPeerSearch::askAgainPeriodically() {
  std::unique_lock lock(lock_);
  // wait_for returns true only once stopping_ is set, which ends the loop; otherwise it wakes
  // every askAgainEvery.
  while (!stopped_.wait_for(lock, SwarmTimings.askAgainEvery, [this] { return stopping_; })) {
    std::vector<wHttpShare::FileInfo> left;
    for (size_t i = 0; i < records_.size(); ++i) {
      if (!fetched_[i]) left.push_back(records_[i]);
    }
    if (left.empty()) continue;
    // Released while sending, so fetched() and arriving offers are not held up by the send.
    lock.unlock();
    {
      std::lock_guard sending(sending_);
      HttpShare.sendQueries(requestId_, left);
    }
    lock.lock();
  }
}

void wPeerSearch::end() {
  if (!open_) return;
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  stopped_.notify_all();
  // The thread is joined before the lookup ends, so it never sends on a lookup that has closed.
  if (asking_.joinable()) asking_.join();
  HttpShare.endLookup(requestId_);
  open_ = false;
}
