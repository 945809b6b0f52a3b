// The discovery datagrams byte for byte, and what the answering and the delivering side make of
// malformed ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "share/answer_budget.h"
#include "share/datagram.h"
#include "share/hasher.h"
#include "tests/share/share_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sealing comes before the copy: the expected bytes carry the final length field, which header()
// writes explicitly.
Bytes sealedBytes(wPacket& packet) {
  packet.seal();
  return Bytes(packet.data(), packet.data() + packet.size());
}

Bytes& operator+=(Bytes& bytes, const Bytes& more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
  return bytes;
}

Bytes operator+(Bytes bytes, const Bytes& more) { return bytes += more; }

Bytes littleEndian(uint64_t value, size_t count) {
  Bytes bytes;
  for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

// Eight bytes: magic 'H','S', version, type, then the length as four little-endian bytes.
// header(1, 33) gives H S 01 01 21 00 00 00.
Bytes header(uint8_t type, uint32_t length, uint8_t version = 1) {
  return Bytes{'H', 'S', version, type} + littleEndian(length, 4);
}

// One length byte, then the digest. A digestOf digest makes a 21-byte entry, as the 21-per-entry
// sizes below rely on.
Bytes queryEntry(const Bytes& digest) {
  return Bytes{static_cast<uint8_t>(digest.size())} + digest;
}

// An answer entry puts the file size as eight little-endian bytes before a query entry, 29 bytes
// for a digestOf digest.
Bytes answerEntry(uint64_t size, const Bytes& digest) {
  return littleEndian(size, 8) + queryEntry(digest);
}

std::vector<wHttpShare::FileInfo> records(uint32_t count) {
  std::vector<wHttpShare::FileInfo> list;
  for (uint32_t i = 0; i < count; ++i) list.push_back(recordOf(i));
  return list;
}

TEST(Datagram, OneRecordMakesTheThirtyThreeByteQuery) {
  // 33 = 8 header + 4 request id + 21 for the one entry. The id 0x04030201 appears little-endian
  // as 1, 2, 3, 4.
  std::vector<wPacket> queries = composeQueries("HS", 0x04030201, records(1));
  ASSERT_EQ(queries.size(), 1u);
  Bytes expected = header(1, 33);
  expected += {1, 2, 3, 4};
  expected += queryEntry(digestOf(0));
  EXPECT_EQ(sealedBytes(queries[0]), expected);
}

TEST(Datagram, QueriesAreCutAfterTheEntryThatPassesTwelveHundredBytes) {
  const struct {
    uint32_t records;
    std::vector<uint32_t> entries;
  } cases[] = {{1, {1}}, {57, {57}}, {58, {57, 1}}, {100, {57, 43}}, {120, {57, 57, 6}}};
  for (const auto& test : cases) {
    const auto list = records(test.records);
    std::vector<wPacket> queries = composeQueries("HS", 77, list);
    ASSERT_EQ(queries.size(), test.entries.size()) << test.records;
    uint32_t next = 0;
    for (size_t i = 0; i < queries.size(); ++i) {
      Bytes expected = header(1, 12 + test.entries[i] * 21) + littleEndian(77, 4);
      for (uint32_t e = 0; e < test.entries[i]; ++e) expected += queryEntry(list[next++].hash);
      EXPECT_EQ(sealedBytes(queries[i]), expected) << test.records << " records, datagram " << i;
    }
  }
  EXPECT_EQ(composeQueries("HS", 1, records(57))[0].size(), 1209u);
}

TEST(Datagram, RecordsThatCannotMatchAreLeftOutOfQueries) {
  // The empty digest and the 255-byte one are dropped. The 254-byte one is kept, its entry being
  // 255 bytes, so the length is 12 + 21 + 21 + 255 = 309.
  std::vector<wHttpShare::FileInfo> list = {recordOf(1), {{}, u"", 5}, recordOf(2), {Bytes(255, 9), u"", 5},
                                            {Bytes(254, 8), u"", 5}};
  std::vector<wPacket> queries = composeQueries("HS", 5, list);
  ASSERT_EQ(queries.size(), 1u);
  Bytes expected = header(1, 12 + 21 + 21 + 255) + littleEndian(5, 4);
  expected += queryEntry(digestOf(1));
  expected += queryEntry(digestOf(2));
  expected += queryEntry(Bytes(254, 8));
  EXPECT_EQ(sealedBytes(queries[0]), expected);
  // A list of records that cannot match yields no datagram at all, not an empty one.
  EXPECT_TRUE(composeQueries("HS", 5, std::vector<wHttpShare::FileInfo>{{{}, u"", 0}}).empty());
}

// A hasher's table holding the digests of seeds [0, count), each of size seed + 1000.
wHasher::DigestTable heldTable(uint32_t count) {
  wHasher hasher;
  std::vector<wHttpShare::FileInfo> held;
  // Sizes of seed + 1000 let each answer entry be checked against the seed it came from. Names
  // cycle a to z.
  for (uint32_t i = 0; i < count; ++i) held.push_back({digestOf(i), u"file" + std::u16string(1, u'a' + i % 26), i + 1000});
  hasher.publish(held);
  return *hasher.digestSnapshot();
}

std::vector<wPacket> answersTo(const Bytes& query, const wHasher::DigestTable& table) {
  // Parses the query and reads its request id before composing; a query failing either step gets
  // no answers.
  std::optional<wPacket> packet = wPacket::parse("HS", query.data(), query.size());
  uint32_t requestId = 0;
  if (!packet || !packet->readInteger(requestId)) return {};
  return composeAnswers(*packet, requestId, table);
}

TEST(Datagram, AnswersAreCutAfterFortyOneEntries) {
  // The length field is left 0, and the query below is still answered.
  Bytes query = header(1, 0) + littleEndian(99, 4);
  for (uint32_t i = 0; i < 50; ++i) query += queryEntry(digestOf(i));
  std::vector<wPacket> answers = answersTo(query, heldTable(50));
  ASSERT_EQ(answers.size(), 2u);
  // 40 entries make 12 + 1160 = 1172 bytes and the 41st makes 1201, passing 1200, so the first
  // answer holds 41 entries and the second the remaining 9.
  EXPECT_EQ(answers[0].size(), 8u + 4 + 41 * 29);
  Bytes second = header(2, 12 + 9 * 29) + littleEndian(99, 4);
  for (uint32_t i = 41; i < 50; ++i) second += answerEntry(i + 1000, digestOf(i));
  EXPECT_EQ(sealedBytes(answers[1]), second);
}

// What the answering side makes of a query's entries: the digests it answers, in order.
TEST(Datagram, AnsweringReadsEntriesUntilTheFirstItCannotRead) {
  const auto table = heldTable(4);
  const Bytes body = littleEndian(3, 4);
  const struct {
    const char* name;
    Bytes entries;
    std::vector<uint32_t> answered;
  } cases[] = {
      {"held and not held", queryEntry(digestOf(0)) + queryEntry(digestOf(9)) + queryEntry(digestOf(2)), {0, 2}},
      {"255 ends the datagram", queryEntry(digestOf(1)) + Bytes{255} + queryEntry(digestOf(2)), {1}},
      {"entry cut short", queryEntry(digestOf(3)) + Bytes{20, 1, 2, 3}, {3}},
      {"nothing held", queryEntry(digestOf(7)), {}},
      {"no entries", {}, {}},
      {"zero-length digest", Bytes{0} + queryEntry(digestOf(1)), {1}},
      {"a digest asked again is answered once",
       queryEntry(digestOf(0)) + queryEntry(digestOf(2)) + queryEntry(digestOf(0)) + queryEntry(digestOf(0)), {0, 2}},
  };
  for (const auto& test : cases) {
    Bytes query = header(1, 0) + body;
    query += test.entries;
    Bytes expected;
    if (!test.answered.empty()) {
      // An answer echoes the query's request id (the same body) and is 12 bytes plus 29 per
      // answered digest. No answered digest means no datagram.
      expected = header(2, 12 + 29 * test.answered.size()) + body;
      for (const uint32_t seed : test.answered) expected += answerEntry(seed + 1000, digestOf(seed));
    }
    std::vector<wPacket> answers = answersTo(query, table);
    ASSERT_LE(answers.size(), 1u) << test.name;
    EXPECT_EQ(answers.empty() ? Bytes{} : sealedBytes(answers[0]), expected) << test.name;
  }
}

// What the delivering side makes of a datagram: the offers its lookup receives.
TEST(Datagram, DeliveringHandsEachWholeAnswerEntryToTheLookup) {
  const uint32_t kPending = 0x0A0B0C0D;
  const Bytes id = littleEndian(kPending, 4);
  const Bytes one = answerEntry(111, digestOf(1));
  const Bytes two = answerEntry(222, digestOf(2));
  using Offers = std::vector<std::pair<uint64_t, Bytes>>;
  // 70 = 8 header + 4 id + 29 + 29 for the two whole entries.
  const Offers both = {{111, digestOf(1)}, {222, digestOf(2)}};
  const auto datagram = [](Bytes head, std::initializer_list<Bytes> parts) {
    for (const Bytes& part : parts) head += part;
    return head;
  };
  const struct {
    const char* name;
    Bytes datagram;
    Offers offers;
  } cases[] = {
      {"two entries", datagram(header(2, 70), {id, one, two}), both},
      {"version 9 reads as version 1", datagram(header(2, 70, 9), {id, one, two}), both},
      {"length field shorter than the datagram", datagram(header(2, 50), {id, one, two}), both},
      {"length field longer than the datagram", datagram(header(2, 2000), {id, one, two}), {}},
      {"another request id", datagram(header(2, 70), {littleEndian(kPending + 1, 4), one, two}), {}},
      {"another magic", datagram({'h', 'S', 1, 2, 70, 0, 0, 0}, {id, one, two}), {}},
      {"query type", datagram(header(1, 70), {id, one, two}), {}},
      {"unknown type", datagram(header(3, 70), {id, one, two}), {}},
      {"header only", header(2, 8), {}},
      {"request id cut short", datagram(header(2, 10), {{1, 2}}), {}},
      {"the one-byte greeting", {0}, {}},
      {"seven bytes", {'H', 'S', 1, 2, 7, 0, 0}, {}},
      {"entry cut after its size", datagram(header(2, 49), {id, one, littleEndian(5, 8)}), {{111, digestOf(1)}}},
      {"digest cut short", datagram(header(2, 54), {id, one, littleEndian(5, 8), {20, 1, 2, 3, 4}}), {{111, digestOf(1)}}},
      {"255 stops", datagram(header(2, 70), {id, one, littleEndian(5, 8), {255}, two}), {{111, digestOf(1)}}},
      {"empty digest", datagram(header(2, 21), {id, littleEndian(6, 8), {0}}), {{6, {}}}},
  };
  wHttpShare share;
  // Unbound, on a subnet of prefix 0 that holds every sender: what is read here does not depend on who sent it.
  auto socket = std::make_shared<wHttpShare::Socket>(share, 0);
  // Every offer must carry exactly this sender, compared byte for byte in the lookup below.
  const wSockaddrIn sender{kFamilyIPv4, networkOrder(1011), 0x0100007F};
  for (const auto& test : cases) {
    Offers offers;
    // Re-registered for each case, so each case's offers are gathered fresh.
    share.pendingLookups[kPending] = [&](wHttpShare::FileInfo& offer, const wSockaddrIn* peer) {
      EXPECT_EQ(std::memcmp(peer, &sender, sizeof sender), 0);
      EXPECT_TRUE(offer.path.empty());
      offers.emplace_back(offer.size, offer.hash);
    };
    share.onDatagram(*socket, test.datagram.data(), static_cast<uint32_t>(test.datagram.size()), sender);
    EXPECT_EQ(offers, test.offers) << test.name;
  }
}

// Answers to a query of every held digest asked over and over weigh no more than the query itself.
TEST(Datagram, RepeatedDigestsDoNotMultiplyTheAnswer) {
  Bytes query = header(1, 0) + littleEndian(5, 4);
  // 57 entries cycling through three held digests: 8 + 4 + 57 * 21 = 1209 bytes of query.
  for (int i = 0; i < 57; ++i) query += queryEntry(digestOf(i % 3));
  const std::vector<wPacket> answers = answersTo(query, heldTable(3));
  ASSERT_EQ(answers.size(), 1u);
  // Each digest is answered once, so the answer is 12 + 3 * 29 = 99 bytes.
  EXPECT_EQ(answers[0].size(), 12u + 3 * 29);
  EXPECT_LT(answers[0].size(), query.size());
}

TEST(AnswerBudget, EachSourceGetsABurstAndThenItsRate) {
  constexpr uint64_t kBurst = wAnswerBudget::kBurstBytes;
  constexpr uint64_t kPerSecond = wAnswerBudget::kBytesPerSecond;
  wAnswerBudget budget;
  const struct {
    uint32_t source;
    uint64_t bytes;
    uint64_t at;
    bool taken;
  } steps[] = {
      {1, kBurst - 100, 1000, true},
      {1, 101, 1000, false},              // more than is left
      {1, 100, 1000, true},               // what is left
      {2, kBurst, 1000, true},            // another source has a budget of its own
      {1, kPerSecond / 2 + 1, 1500, false},  // half a second earns half the rate
      {1, kPerSecond / 2, 1500, true},
      {1, kBurst, 1500 + 60000, true},    // after long enough the burst is whole again, and no more
      {1, 1, 1500 + 60000, false},
      {3, kBurst + 1, 1000, false},       // no burst is larger than the bucket
  };
  for (const auto& step : steps) {
    EXPECT_EQ(budget.take(step.source, step.bytes, step.at), step.taken)
        << "source " << step.source << ", " << step.bytes << " bytes at " << step.at;
  }
}

TEST(AnswerBudget, TracksABoundedNumberOfSourcesForgettingThoseWhoseBudgetIsWhole) {
  wAnswerBudget budget;
  for (uint32_t source = 0; source < wAnswerBudget::kMostSources; ++source) {
    // Each of the kMostSources sources drains its whole burst, so none has a whole budget at this
    // moment.
    ASSERT_TRUE(budget.take(source, wAnswerBudget::kBurstBytes, 1000));
  }
  // One more source at the same time is refused, since no tracked source can be forgotten yet.
  EXPECT_FALSE(budget.take(wAnswerBudget::kMostSources, 1, 1000));
  // A minute later the tracked budgets have refilled, and the new source is taken.
  EXPECT_TRUE(budget.take(wAnswerBudget::kMostSources, 1, 1000 + 60000));
}

TEST(Datagram, ParseRejectsWhatIsNotADatagramOfTheMagic) {
  const Bytes good = header(1, 8);
  // header(1, 8) is a bare 8-byte header whose length field matches its size.
  EXPECT_TRUE(wPacket::parse("HS", good.data(), good.size()));
  EXPECT_FALSE(wPacket::parse("HS", good.data(), 0));
  // Zero and seven bytes are both shorter than the 8-byte header.
  EXPECT_FALSE(wPacket::parse("HS", good.data(), 7));
  EXPECT_FALSE(wPacket::parse("XY", good.data(), good.size()));
  std::optional<wPacket> packet = wPacket::parse("HS", good.data(), good.size());
  EXPECT_EQ(packet->version, 1);
  EXPECT_EQ(packet->type, 1);
  EXPECT_EQ(packet->length, 8u);
  EXPECT_EQ(packet->remaining(), 0u);
}

TEST(Datagram, DigestsOf255BytesOrMoreCannotBeWritten) {
  wPacket packet = wPacket::compose("HS", 1, 1);
  // A 255-byte digest is refused and writes nothing, leaving the packet at its 8-byte header.
  EXPECT_FALSE(packet.appendBytes(Bytes(255, 1)));
  EXPECT_EQ(packet.size(), 8u);
  EXPECT_TRUE(packet.appendBytes({}));
  EXPECT_TRUE(packet.appendBytes(Bytes(254, 1)));
  EXPECT_EQ(sealedBytes(packet).size(), 8u + 1 + 255);
  EXPECT_EQ(packet.data()[8], 255);
}

}  // namespace
