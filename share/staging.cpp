/*
 * Parses what staging names announce and keeps a snapshot map from digest to staged file. current
 * rebuilds the map under the mutex when it is older than freshMilliseconds, skipping unparsable
 * names, oversized parts and abandoned parts, and preferring a verified file to a part of the same
 * digest. find searches the snapshot it returns without holding the lock.
 */
#include "share/staging.h"

#include "support/clock.h"
#include "support/text.h"

namespace {

constexpr size_t kDigestDigits = 40;
constexpr std::u16string_view kPartSuffix = u".part";

bool isUpperHex(std::u16string_view text) {
  for (const char16_t c : text) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
  }
  return true;
}

// Decimal digits without a leading zero (0 itself excepted) that fit in 64 bits.
std::optional<uint64_t> parseSize(std::u16string_view text) {
  // At most 20 digits, the length of UINT64_MAX; the check below refuses anything larger: after
  // 1844674407370955161, the digit 5 gives UINT64_MAX and 6 is refused.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == u'0')) return std::nullopt;
  uint64_t value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    const uint64_t digit = c - u'0';
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<wStagedFile> parseStagedName(std::u16string_view name) {
  const std::u16string_view digest = name.substr(0, kDigestDigits);
  if (digest.size() != kDigestDigits || !isUpperHex(digest)) return std::nullopt;
  wStagedFile staged;
  staged.name = name;
  staged.hash = fromHex(digest);
  if (name.size() == kDigestDigits) return staged;
  std::u16string_view rest = name.substr(kDigestDigits);
  // The tail must be ".", at least one digit and ".part": "<digest>.12.part" leaves "12", while
  // "<digest>.part" is too short.
  if (rest.size() < 2 + kPartSuffix.size() || rest[0] != u'.' || !rest.ends_with(kPartSuffix)) return std::nullopt;
  rest = rest.substr(1, rest.size() - 1 - kPartSuffix.size());
  const std::optional<uint64_t> size = parseSize(rest);
  if (!size) return std::nullopt;
  staged.size = *size;
  staged.inProgress = true;
  return staged;
}

std::optional<wStagedFile> wStagingTable::find(std::u16string_view folder, const std::vector<uint8_t>& digest) {
  const std::shared_ptr<const Table> table = current(folder);
  const auto found = table->find(digest);
  if (found == table->end()) return std::nullopt;
  return found->second;
}

// Listing runs under the lock: a burst of queries lists once, the others wait for that listing rather
// than each making its own.
std::shared_ptr<const wStagingTable::Table> wStagingTable::current(std::u16string_view folder) {
  std::lock_guard guard(lock_);
  const uint64_t now = counterMilliseconds();
  if (table_ && now - listedAt_ < freshMilliseconds) return table_;
  auto table = std::make_shared<Table>();
  // Milliseconds times 10000 gives the 100-nanosecond units of wFileTime.
  const wFileTime abandonedBefore = fileTimeNow() - wFileTime{abandonedMilliseconds} * 10000;
  for (const wStagingEntry& entry : listStagingFolder(folder)) {
    std::optional<wStagedFile> staged = parseStagedName(entry.name);
    if (!staged) continue;
    // A verified name carries no size, so it takes the listed one.
    if (!staged->inProgress) staged->size = entry.size;
    staged->lastWriteTime = entry.lastWriteTime;
    // A part whose file already holds more than announced is no download of that file.
    if (staged->inProgress && entry.size > staged->size) continue;
    if (staged->inProgress && entry.lastWriteTime < abandonedBefore) continue;
    const auto [place, added] = table->try_emplace(staged->hash, *staged);
    // Of two entries with the same digest, the first one listed stays, unless a verified file
    // comes to replace a part.
    if (!added && place->second.inProgress && !staged->inProgress) place->second = std::move(*staged);
  }
  table_ = std::move(table);
  listedAt_ = now;
  return table_;
}

uint32_t wGrowingFile::openStaged(std::u16string_view folder, std::u16string_view name, uint64_t announced) {
  const uint32_t error = file_.openBeneath(folder, std::u16string(kStagingFolder) + u"/" + std::u16string(name), true);
  if (error != 0) return error;
  announced_ = announced;
  // The size at opening and the current time start the growth tracking.
  lastSize = file_.identity().size;
  grewAt = counterMilliseconds();
  return 0;
}
