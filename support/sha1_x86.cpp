// SHA-1 compression on the x86 SHA extensions. Only these functions are compiled for the extensions,
// so the rest of the program runs on any x86-64 CPU; callers check cpuHasShaExtensions first.
#include <cpuid.h>
#include <immintrin.h>

#include <utility>

#include "support/sha1_blocks.h"

#define ORX_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

namespace {

// Lane 3 holds the first word throughout: A of ABCD, E of the E vector, W[4g] of message group g.
struct Registers {
  __m128i abcd;
  __m128i e;                 // E at the start of the block, in lane 3
  __m128i abcdBeforeGroup;   // ABCD before the previous four rounds, the source of the next E
  __m128i message[4];        // W of groups g..g+3 as a ring indexed by g % 4
};

// Rounds 4g..4g+3, then the schedule of group g + 4 into the slot group g has just used:
// W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]).
template <int group>
ORX_SHA_TARGET void fourRounds(Registers& r) {
  __m128i& words = r.message[group % 4];
  const __m128i eAndWords =
      group == 0 ? _mm_add_epi32(r.e, words) : _mm_sha1nexte_epu32(r.abcdBeforeGroup, words);
  r.abcdBeforeGroup = r.abcd;
  r.abcd = _mm_sha1rnds4_epu32(r.abcd, eAndWords, group / 5);
  if constexpr (group < 16) {
    const __m128i partial = _mm_xor_si128(_mm_sha1msg1_epu32(words, r.message[(group + 1) % 4]),
                                          r.message[(group + 2) % 4]);
    words = _mm_sha1msg2_epu32(partial, r.message[(group + 3) % 4]);
  }
}

template <int... groups>
ORX_SHA_TARGET void eightyRounds(Registers& r, std::integer_sequence<int, groups...>) {
  (fourRounds<groups>(r), ...);
}

// Big-endian words into lanes 3..0.
ORX_SHA_TARGET __m128i loadWords(const uint8_t* bytes) {
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607, 0x08090A0B0C0D0E0F);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), byteSwap);
}

}  // namespace

// The chaining values stay in registers from the first block to the last.
__attribute__((target("sha,sse4.1,ssse3"))) void sha1BlocksShaNi(uint32_t state[5], const uint8_t* blocks,
                                                                   size_t count) {
  Registers r;
  r.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  r.e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; count > 0; --count, blocks += 64) {
    const __m128i abcdAtStart = r.abcd;
    const __m128i eAtStart = r.e;
    for (int i = 0; i < 4; ++i) r.message[i] = loadWords(blocks + 16 * i);
    eightyRounds(r, std::make_integer_sequence<int, 20>{});
    r.e = _mm_sha1nexte_epu32(r.abcdBeforeGroup, eAtStart);
    r.abcd = _mm_add_epi32(r.abcd, abcdAtStart);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(r.abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(r.e, 3));
}

bool cpuHasShaExtensions() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool vectorExtensions = (ecx & bit_SSSE3) && (ecx & bit_SSE4_1);
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return vectorExtensions && (ebx & bit_SHA);
}
