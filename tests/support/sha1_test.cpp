/*
 * Checks the SHA-1 block compressions against known digests and against each other. Every
 * compression from availableCompressions runs the parameterised Sha1 suite. That suite feeds data
 * through sha1Init, sha1Update and sha1Final in pieces of several lengths, so the buffering of
 * partial blocks across calls is tested too. Other tests check the carry of the split bit count,
 * that the overloads without a compression argument agree with the portable one, and that the
 * SHA-extension compression matches the portable one on random data and from random chaining
 * states.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/sha1_blocks.h"
#include "support/text.h"

namespace {

// Pairs the label that becomes the suffix of each instantiated test name with the block function
// that test runs.
struct Compression {
  const char* name;
  Sha1Blocks blocks;
};

// The portable compression is always listed. The SHA-extension one is listed only when
// cpuHasShaExtensions reports the instructions, so the suite never runs them on a CPU without
// them.
std::vector<Compression> availableCompressions() {
  std::vector<Compression> compressions = {{"Portable", sha1BlocksPortable}};
  if (cpuHasShaExtensions()) compressions.push_back({"ShaExtensions", sha1BlocksShaNi});
  return compressions;
}

// Hashes `data` in pieces of at most `pieceLength` bytes.
std::u16string digestText(std::string_view data, Sha1Blocks compress, size_t pieceLength) {
  Sha1Context context;
  sha1Init(context);
  // Each piece is at most pieceLength bytes: 65 bytes with pieceLength 7 give nine pieces of 7 and
  // a last piece of 2, so sha1Update must keep partial blocks between calls.
  for (size_t offset = 0; offset < data.size(); offset += pieceLength) {
    const size_t length = std::min(pieceLength, data.size() - offset);
    sha1Update(context, data.data() + offset, static_cast<uint32_t>(length), compress);
  }
  // sha1Final pads and hashes the buffered tail with the same compression. toHex gives uppercase
  // digits, which is the form of the expected strings.
  return toHex(sha1Final(context, compress));
}

// Parameterised by Compression, so each TEST_P below runs once per available compression.
class Sha1 : public testing::TestWithParam<Compression> {};

// FIPS 180-1 vectors, and lengths at the two boundaries of the padding: 55/56 bytes (the bit count
// still fits the last block or not) and multiples of 64.
TEST_P(Sha1, KnownDigests) {
  const struct {
    std::string data;
    std::u16string digest;
  } cases[] = {
      {"", u"DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", u"A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", u"84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {std::string(55, 'a'), u"C1C8BBDC22796E28C0E15163D20899B65621D65A"},
      {std::string(56, 'a'), u"C2DB330F6083854C99D4B5BFB6E8F29F201BE699"},
      {std::string(63, 'a'), u"03F09F5B158A7A8CDAD920BDDC29B81C18A551F5"},
      {std::string(64, 'a'), u"0098BA824B5C16427BD7A1122A5A442A25EC644D"},
      {std::string(65, 'a'), u"11655326C708D70319BE2610E8A57D9A5B959D3B"},
      {std::string(119, 'a'), u"EE971065AAA017E0632A8CA6C77BB3BF8B1DFC56"},
      {std::string(120, 'a'), u"F34C1488385346A55709BA056DDD08280DD4C6D6"},
      {std::string(127, 'a'), u"89D95FA32ED44A7C610B7EE38517DDF57E0BB975"},
      {std::string(128, 'a'), u"AD5B3FDBCB526778C2839D2F151EA753995E26A0"},
      {std::string(129, 'a'), u"D96DEBF1BDCBC896E6C134EA76E8141F40D78536"},
  };
  for (const auto& c : cases) {
    // Pieces of 63, 64 and 65 bytes end just before, at and just after a block edge. Pieces of
    // data.size()+1 pass the whole input in one call, and for the empty string that is one call of
    // length zero.
    for (const size_t pieceLength : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}, c.data.size() + 1}) {
      SCOPED_TRACE(testing::Message() << c.data.size() << " bytes in pieces of " << pieceLength);
      EXPECT_EQ(digestText(c.data, GetParam().blocks, pieceLength), c.digest);
    }
  }
}

TEST_P(Sha1, MillionTimesA) {
  const std::string million(1000000, 'a');
  // A million divides evenly into 1000-byte pieces; the second check hashes everything in a single
  // update.
  EXPECT_EQ(digestText(million, GetParam().blocks, 1000), u"34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
  EXPECT_EQ(digestText(million, GetParam().blocks, million.size()), u"34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
}

// The name lambda turns each Compression label into the test-name suffix, such as
// Compressions/Sha1.KnownDigests/Portable.
INSTANTIATE_TEST_SUITE_P(Compressions, Sha1, testing::ValuesIn(availableCompressions()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sha1Context, BitCountCarriesIntoHighWord) {
  Sha1Context context;
  sha1Init(context);
  // Starts the low word 512 bits short of wrapping. 128 bytes add 1024 bits (0x400), so 0xFFFFFE00
  // + 0x400 leaves 0x200 in the low word and carries 1 into bitCountHigh.
  context.bitCountLow = 0xFFFFFE00;
  const std::string twoBlocks(128, 'x');
  sha1Update(context, twoBlocks.data(), static_cast<uint32_t>(twoBlocks.size()));
  EXPECT_EQ(context.bitCountLow, 0x200u);
  EXPECT_EQ(context.bitCountHigh, 1u);
}

TEST(Sha1Context, PublicFunctionsMatchPortableCompression) {
  const std::string data(1000, 'q');
  Sha1Context context;
  sha1Init(context);
  // Uses the overloads without a compression argument, and then compares their digest with the
  // portable compression fed the same 1000 bytes.
  sha1Update(context, data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_EQ(toHex(sha1Final(context)), digestText(data, sha1BlocksPortable, data.size()));
}

// Random data at random offsets (so the loads are unaligned) and random lengths close to a multiple
// of 64, fed in two pieces split at a random point.
TEST(Sha1Compressions, ShaExtensionsMatchPortable) {
  if (!cpuHasShaExtensions()) GTEST_SKIP() << "this CPU has no SHA extensions";
  // A fixed seed makes every round repeat from run to run, so a failure can be reproduced.
  std::mt19937 generator(2024);
  // The pool is 80 blocks plus 16 bytes. The largest start offset (15) plus the largest length (69
  // blocks plus 2 bytes) still stays inside it.
  std::string pool(64 * 80 + 16, '\0');
  for (char& byte : pool) byte = static_cast<char>(generator());
  for (int round = 0; round < 500; ++round) {
    const size_t blocks = generator() % 70;
    // The length is 64 times the block count shifted by -2 to +2 and clamped at zero. For example,
    // 3 blocks with a draw of 0 give 192 - 2 = 190 bytes.
    const size_t length = std::max<int64_t>(0, static_cast<int64_t>(64 * blocks) + int(generator() % 5) - 2);
    const std::string_view data(pool.data() + generator() % 16, length);
    // A zero length has nothing to split, and it would also make the modulo divide by zero.
    const size_t split = length == 0 ? 0 : generator() % length;
    Sha1Context portable, extensions;
    sha1Init(portable);
    sha1Init(extensions);
    // Both contexts get the same two pieces in the same order, so any difference comes from the
    // compression alone.
    for (const auto piece : {data.substr(0, split), data.substr(split)}) {
      sha1Update(portable, piece.data(), static_cast<uint32_t>(piece.size()), sha1BlocksPortable);
      sha1Update(extensions, piece.data(), static_cast<uint32_t>(piece.size()), sha1BlocksShaNi);
    }
    SCOPED_TRACE(testing::Message() << length << " bytes split at " << split);
    // ASSERT stops at the first round that differs, and the trace reports that round's length and
    // split point.
    ASSERT_EQ(sha1Final(portable, sha1BlocksPortable), sha1Final(extensions, sha1BlocksShaNi));
  }
}

// Calls the raw block functions from random chaining values rather than the SHA-1 initial state,
// over 1 to 40 blocks.
TEST(Sha1Compressions, ShaExtensionsMatchPortableFromAnyState) {
  if (!cpuHasShaExtensions()) GTEST_SKIP() << "this CPU has no SHA extensions";
  std::mt19937 generator(99);
  std::vector<uint8_t> data(64 * 40 + 1);
  for (uint8_t& byte : data) byte = static_cast<uint8_t>(generator());
  for (int round = 0; round < 100; ++round) {
    uint32_t portable[5], extensions[5];
    for (int i = 0; i < 5; ++i) portable[i] = extensions[i] = generator();
    const size_t count = 1 + generator() % 40;
    // Starting at data.data()+1 makes the block loads unaligned, and the one extra byte in data
    // keeps 40 blocks from that offset inside the vector.
    sha1BlocksPortable(portable, data.data() + 1, count);
    sha1BlocksShaNi(extensions, data.data() + 1, count);
    ASSERT_TRUE(std::equal(portable, portable + 5, extensions)) << count << " blocks";
  }
}

}  // namespace
