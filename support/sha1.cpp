// SHA-1 (FIPS 180-1). The compression runs on the CPU's SHA extensions when it has them, else on the
// portable 80-round loop; the context handling around it is shared.
#include <algorithm>
#include <bit>
#include <cstring>

#include "support/sha1_blocks.h"
#include "support/text.h"

namespace {

uint32_t loadBigEndian(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void storeBigEndian(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

// The message schedule lives in a ring of 16 words: W[t] replaces W[t - 16]. The rounds run in their
// four stages of 20, so that each stage's function is fixed and the loops can be unrolled.
void compressBlock(uint32_t state[5], const uint8_t* block) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = loadBigEndian(block + 4 * i);
  const auto word = [&w](int t) {
    if (t >= 16) w[t & 15] = std::rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
    return w[t & 15];
  };
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  const auto round = [&](uint32_t functionAndConstant, uint32_t scheduled) {
    const uint32_t next = std::rotl(a, 5) + functionAndConstant + e + scheduled;
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = next;
  };
  int t = 0;
#pragma GCC unroll 20
  for (; t < 20; ++t) round(((b & c) | (~b & d)) + 0x5A827999, word(t));
#pragma GCC unroll 20
  for (; t < 40; ++t) round((b ^ c ^ d) + 0x6ED9EBA1, word(t));
#pragma GCC unroll 20
  for (; t < 60; ++t) round(((b & c) | (b & d) | (c & d)) + 0x8F1BBCDC, word(t));
#pragma GCC unroll 20
  for (; t < 80; ++t) round((b ^ c ^ d) + 0xCA62C1D6, word(t));
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

// Chosen on first use rather than at static initialisation, which may already hash.
Sha1Blocks fastestCompression() {
  static const Sha1Blocks compress = cpuHasShaExtensions() ? sha1BlocksShaNi : sha1BlocksPortable;
  return compress;
}

size_t bufferedBytes(const Sha1Context& context) { return context.bitCountLow >> 3 & 63; }

void addToBitCount(Sha1Context& context, uint32_t length) {
  const uint64_t bits = (uint64_t{context.bitCountHigh} << 32 | context.bitCountLow) + uint64_t{length} * 8;
  context.bitCountLow = static_cast<uint32_t>(bits);
  context.bitCountHigh = static_cast<uint32_t>(bits >> 32);
}

}  // namespace

void sha1BlocksPortable(uint32_t state[5], const uint8_t* blocks, size_t count) {
  for (size_t i = 0; i < count; ++i) compressBlock(state, blocks + 64 * i);
}

void sha1Init(Sha1Context& context) {
  context.state[0] = 0x67452301;
  context.state[1] = 0xEFCDAB89;
  context.state[2] = 0x98BADCFE;
  context.state[3] = 0x10325476;
  context.state[4] = 0xC3D2E1F0;
  context.bitCountLow = 0;
  context.bitCountHigh = 0;
}

// Whole blocks are compressed straight from the input; only a partial block is copied.
void sha1Update(Sha1Context& context, const void* bytes, uint32_t length, Sha1Blocks compress) {
  if (length == 0) return;
  const auto* input = static_cast<const uint8_t*>(bytes);
  size_t buffered = bufferedBytes(context);
  size_t remaining = length;
  addToBitCount(context, length);
  if (buffered > 0) {
    const size_t fill = std::min(64 - buffered, remaining);
    std::memcpy(context.block + buffered, input, fill);
    input += fill;
    remaining -= fill;
    if (buffered + fill < 64) return;
    compress(context.state, context.block, 1);
  }
  const size_t wholeBlocks = remaining / 64;
  if (wholeBlocks > 0) compress(context.state, input, wholeBlocks);
  std::memcpy(context.block, input + 64 * wholeBlocks, remaining % 64);
}

Sha1Digest sha1Final(Sha1Context& context, Sha1Blocks compress) {
  uint8_t bitCount[8];
  storeBigEndian(bitCount, context.bitCountHigh);
  storeBigEndian(bitCount + 4, context.bitCountLow);
  static constexpr uint8_t kPadding[64] = {0x80};
  const size_t buffered = bufferedBytes(context);
  sha1Update(context, kPadding, static_cast<uint32_t>((buffered < 56 ? 56 : 120) - buffered), compress);
  sha1Update(context, bitCount, sizeof bitCount, compress);
  Sha1Digest digest;
  for (int i = 0; i < 5; ++i) storeBigEndian(digest.data() + 4 * i, context.state[i]);
  return digest;
}

void sha1Update(Sha1Context& context, const void* bytes, uint32_t length) {
  sha1Update(context, bytes, length, fastestCompression());
}

Sha1Digest sha1Final(Sha1Context& context) { return sha1Final(context, fastestCompression()); }
