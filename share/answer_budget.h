#pragma once
// How many answer bytes each source address may still be sent: a bucket per source that holds at most
// a burst and refills at a steady rate, so that queries with a forged source cannot turn the peers of a
// LAN into a flood aimed at one host.
#include <cstdint>
#include <map>
#include <mutex>

class wAnswerBudget {
public:
  static constexpr uint64_t kBurstBytes = 1 << 20;
  static constexpr uint64_t kBytesPerSecond = 256 << 10;
  // Sources tracked at once; a source whose bucket is full again is forgotten to make room.
  static constexpr size_t kMostSources = 4096;

  // Takes bytes from source's bucket at the time now (milliseconds); false, taking nothing, when the
  // bucket holds fewer, or when no room is left to track another source.
  bool take(uint32_t source, uint64_t bytes, uint64_t now);

private:
  struct Bucket {
    uint64_t bytes;
    uint64_t at;  // milliseconds of the last refill
  };
  void refill(Bucket& bucket, uint64_t now) const;
  void forgetFullBuckets(uint64_t now);

  std::mutex lock_;
  std::map<uint32_t, Bucket> buckets_;
};
