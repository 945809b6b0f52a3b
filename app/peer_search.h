#pragma once
// The peers' offers while an update downloads. One lookup asks for every planned file before the first
// download and waits the lookup's fixed time, as a one-off lookup does; then its sockets stay open while
// the files are fetched, the files still to fetch are asked for again every little while (so a host
// that starts staging one of them later is found), and one file can be asked for right before a server
// would be. Offers from this machine's own addresses are dropped: its own share service offers the
// downloads in progress here, and fetching one from itself would end that very download.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "share/share.h"

// How the download phase spreads hosts that start together over the files and over each other. Every
// timing of it is here, to be tuned by measurement.
struct wSwarmTimings {
  // How often the files still to fetch are asked for again while the download phase runs.
  std::chrono::milliseconds askAgainEvery{250};
  // A file of at least this size is asked for alone right before a server would be asked for it; the
  // first offer ends the wait, which lasts askFirstWait at most.
  uint64_t askFirstFrom = uint64_t{8} << 20;
  std::chrono::milliseconds askFirstWait{20};
  // A file of at least this size first waits a random time (or until a peer offers it): up to the time
  // it takes at spreadBytesPerSecond, never more than spreadMost. Hosts that start together then do not
  // all start it from the servers at once; the first to start is found by the others.
  uint64_t spreadFrom = uint64_t{128} << 20;
  uint64_t spreadBytesPerSecond = uint64_t{1} << 30;
  std::chrono::milliseconds spreadMost{1000};
};
extern wSwarmTimings SwarmTimings;

class wPeerSearch {
public:
  wPeerSearch() = default;
  ~wPeerSearch();
  wPeerSearch(const wPeerSearch&) = delete;
  wPeerSearch& operator=(const wPeerSearch&) = delete;

  // Looks the records up (one query per record, the lookup's fixed wait), recording the offers of
  // other machines in PeerOffers, then keeps asking for the records not yet fetched until end().
  void begin(const std::vector<wHttpShare::FileInfo>& records);
  // Whether begin() ran and end() did not.
  bool isOpen() const { return open_; }
  // The record of that index is staged: it is not asked for any more.
  void fetched(size_t index);
  // Waits until offered() holds, checked at the start and whenever an offer arrives, or the time is
  // up; returns offered(). False at once when the search is not open.
  bool waitForOffer(std::chrono::milliseconds wait, const std::function<bool()>& offered);
  // Asks for one record alone, then waits for an offer as waitForOffer does.
  bool askFor(const wHttpShare::FileInfo& record, std::chrono::milliseconds wait,
              const std::function<bool()>& offered);
  // Stops asking and closes the lookup's sockets.
  void end();

private:
  void askAgainPeriodically();
  void offerArrived();

  bool open_ = false;
  uint32_t requestId_ = 0;
  std::vector<wHttpShare::FileInfo> records_;
  std::vector<bool> fetched_;
  std::mutex lock_;  // guards fetched_, stopping_ and offers_
  std::condition_variable offered_, stopped_;
  uint64_t offers_ = 0;  // offers recorded so far
  bool stopping_ = false;
  std::mutex sending_;
  std::thread asking_;
};

// The search of this run's update.
extern wPeerSearch PeerSearch;

// Whether an IPv4 address (network byte order) is one of the machine's own: a loopback address or one
// of the listed local addresses.
bool isOwnAddress(uint32_t address, const std::vector<uint32_t>& localAddresses);
