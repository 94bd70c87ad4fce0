// Fast forward searches over text bytes, sixteen at a time where the
// machine allows. Each reads no byte at or past b + n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vuk {

// The index of the first byte of b[0, n) that is 0x00 or 0xFC or above
// (a terminator, a bracket, an opener or a closer), or n.
inline size_t find_active_body_byte(const uint8_t* b, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i high = _mm_set1_epi8(static_cast<char>(0xFC));
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, zero), _mm_cmpeq_epi8(_mm_max_epu8(x, high), x));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i)
    if (b[i] == 0x00 || b[i] >= 0xFC) return i;
  return n;
}

// The index of the first byte of b[0, n) that is 0x00 or 0xFE, or n.
inline size_t find_zero_or_opener(const uint8_t* b, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i opener = _mm_set1_epi8(static_cast<char>(0xFE));
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, zero), _mm_cmpeq_epi8(x, opener)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i)
    if (b[i] == 0x00 || b[i] == 0xFE) return i;
  return n;
}

}  // namespace vuk
