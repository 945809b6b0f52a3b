/*
 * Keeps one bucket per source in a map guarded by one lock: take finds or adds the source's
 * bucket, refills it for the time passed, then spends from it, first dropping full buckets when
 * the map has no room.
 */
#include "share/answer_budget.h"

#include <algorithm>
#include <iterator>

void wAnswerBudget::refill(Bucket& bucket, uint64_t now) const {
  if (now <= bucket.at) return;
  const uint64_t elapsed = now - bucket.at;
  // A gap of 4000 ms or more (1 MiB at 256 KiB per second) fills the bucket outright, so huge gaps
  // never reach the multiplication.
  const bool fillsUp = elapsed >= kBurstBytes * 1000 / kBytesPerSecond;
  bucket.bytes = fillsUp ? kBurstBytes : std::min(kBurstBytes, bucket.bytes + elapsed * kBytesPerSecond / 1000);
  bucket.at = now;
}

void wAnswerBudget::forgetFullBuckets(uint64_t now) {
  for (auto entry = buckets_.begin(); entry != buckets_.end();) {
    refill(entry->second, now);
    entry = entry->second.bytes == kBurstBytes ? buckets_.erase(entry) : std::next(entry);
  }
}

bool wAnswerBudget::take(uint32_t source, uint64_t bytes, uint64_t now) {
  std::lock_guard guard(lock_);
  auto found = buckets_.find(source);
  if (found == buckets_.end()) {
    if (buckets_.size() >= kMostSources) forgetFullBuckets(now);
    if (buckets_.size() >= kMostSources) return false;
    found = buckets_.emplace(source, Bucket{kBurstBytes, now}).first;
  }
  Bucket& bucket = found->second;
  refill(bucket, now);
  if (bucket.bytes < bytes) return false;
  bucket.bytes -= bytes;
  return true;
}
