// Fast forward searches over text bytes, and the marks of where the active
// bytes of a body lie, sixty-four and sixteen bytes at a time where the
// machine allows (with AVX2, when the processor has it, 64 at a time in two
// halves). Each reads no byte at or past the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vuk {

namespace byte_search_detail {

#if defined(__SSE2__)
// Sixteen bytes at a time: Hits(x) marks each byte searched for with 0xFF.
// Long stretches are taken 64 bytes at a time, with one test for all four.
// Returns the first hit, or where fewer than 16 bytes are left to look at.
template <class Hits>
inline size_t find_first(const uint8_t* b, size_t n, Hits hits) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m128i h0 = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    __m128i h1 = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
    __m128i h2 = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 32)));
    __m128i h3 = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 48)));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3))) != 0) {
      const __m128i parts[4] = {h0, h1, h2, h3};
      for (size_t k = 0; k < 4; ++k) {
        int mask = _mm_movemask_epi8(parts[k]);
        if (mask != 0) return i + 16 * k + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      }
    }
  }
  for (; i + 16 <= n; i += 16) {
    int mask = _mm_movemask_epi8(hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  return i;
}
#endif

}  // namespace byte_search_detail

// The index of the first byte of b[0, n) that is 0x00 or 0xFE, or n.
size_t find_zero_or_opener(const uint8_t* b, size_t n);

// The bytes of a body that its walk stops at: 0x00, and 0xFC or above (a
// terminator, a bracket, an opener or a closer).
constexpr bool is_active_body_byte(uint8_t c) { return c == 0x00 || c >= 0xFC; }

// The active body bytes of b[0, 64) as marks, bit k for b[k]; b must hold
// 64 bytes.
inline uint64_t active_body_mask64(const uint8_t* b) {
  uint64_t m = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i high = _mm_set1_epi8(static_cast<char>(0xFC));
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k));
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(x, zero), _mm_cmpeq_epi8(_mm_max_epu8(x, high), x));
    m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(hits))) << (16 * k);
  }
#else
  for (int k = 0; k < 64; ++k)
    if (is_active_body_byte(b[k])) m |= uint64_t{1} << k;
#endif
  return m;
}

// The marks of each of the first `blocks` 64-byte blocks of b into
// marks[0, blocks): marks[j] = active_body_mask64(b + 64 * j). b must hold
// 64 * blocks bytes.
void mark_active_body_blocks(const uint8_t* b, size_t blocks, uint64_t* marks);

// Whether the AVX2 forms are taken: where the processor has AVX2, unless
// they were turned off (the tests take the SSE2 forms on such a processor).
bool wide_forms();
// Turns the AVX2 forms off, or on again where the processor has them.
void allow_wide_forms(bool allowed);

namespace byte_search_detail {

// The same search without AVX2.
inline size_t find_zero_or_opener_sse(const uint8_t* b, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i opener = _mm_set1_epi8(static_cast<char>(0xFE));
  i = find_first(
      b, n, [&](__m128i x) { return _mm_or_si128(_mm_cmpeq_epi8(x, zero), _mm_cmpeq_epi8(x, opener)); });
#endif
  for (; i < n; ++i)
    if (b[i] == 0x00 || b[i] == 0xFE) return i;
  return n;
}

}  // namespace byte_search_detail

}  // namespace vuk
