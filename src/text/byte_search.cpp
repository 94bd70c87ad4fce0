/*
 * Finds the first 0x00 or byte from 0xFC up, or the first 0x00 or 0xFE. Where the processor has
 * AVX2, whole 64-byte blocks are tested first and the SSE routine goes on from the position
 * reached; elsewhere it searches from the start. Adding i makes its result count from b again.
 */
#include "text/byte_search.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VUK_AVX2 1
#endif

namespace vuk {

namespace {

#if defined(VUK_AVX2)
// Marks of the bytes searched for in 32 bytes.
struct ActiveHits {
  __attribute__((target("avx2"))) __m256i operator()(__m256i x) const {
    // AVX2 has no unsigned greater-than for bytes, so the maximum tests x >= 0xFC: 0xFD stays 0xFD
    // and matches, 0x41 becomes 0xFC and does not.
    const __m256i high = _mm256_set1_epi8(static_cast<char>(0xFC));
    return _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_setzero_si256()),
                           _mm256_cmpeq_epi8(_mm256_max_epu8(x, high), x));
  }
};
struct ZeroOrOpenerHits {
  __attribute__((target("avx2"))) __m256i operator()(__m256i x) const {
    return _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_setzero_si256()),
                           _mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(0xFE))));
  }
};

// The first hit in b[0, n) 64 bytes at a time, or where fewer than 64 are
// left.
template <class Hits>
__attribute__((target("avx2"))) size_t find_first_avx2(const uint8_t* b, size_t n, Hits hits) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i h0 = hits(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
    const __m256i h1 = hits(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32)));
    // Bit k marks byte i + k. Without the inner uint32_t casts, a hit in a half's byte 31 would
    // sign-extend into the upper bits.
    const uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(h0)) |
                          (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(h1))) << 32);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctzll(mask));
  }
  return i;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

size_t find_active_body_byte(const uint8_t* b, size_t n) {
  size_t i = 0;
#if defined(VUK_AVX2)
  if (kHasAvx2) {
    i = find_first_avx2(b, n, ActiveHits{});
    // Only a hit can leave 64 bytes ahead. With n = 100, a hit at 20 returns here; one at 50 is
    // found again by the SSE search, which starts on it.
    if (i + 64 <= n) return i;
  }
#endif
  return i + byte_search_detail::find_active_body_byte_sse(b + i, n - i);
}

size_t find_zero_or_opener(const uint8_t* b, size_t n) {
  size_t i = 0;
#if defined(VUK_AVX2)
  if (kHasAvx2) {
    i = find_first_avx2(b, n, ZeroOrOpenerHits{});
    if (i + 64 <= n) return i;
  }
#endif
  return i + byte_search_detail::find_zero_or_opener_sse(b + i, n - i);
}

}  // namespace vuk
