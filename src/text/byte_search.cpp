/*
 * Searches bytes for 0x00 or 0xFE and marks active bytes block by block, in AVX2 code or narrower
 * code with the same results. The search and the marking each ask wide_forms() once per call,
 * which joins the processor test with the switch wide_allowed. The search leaves a tail under 64
 * bytes to the header's narrower form; the marking takes whole blocks and has no tail.
 */
#include "text/byte_search.h"

#include <atomic>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VUK_WIDE_FORMS 1
#endif

namespace vuk {

namespace {

#if defined(VUK_WIDE_FORMS)
// Marks of the bytes searched for in 32 bytes.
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
    const uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(h0)) |
                          (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(h1))) << 32);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctzll(mask));
  }
  return i;
}

// The marks of active_body_mask64, in two AVX2 halves.
__attribute__((target("avx2"))) inline uint64_t active_body_mask64_avx2(const uint8_t* b) {
  const __m256i high = _mm256_set1_epi8(static_cast<char>(0xFC));
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
  // The larger of a byte and 0xFC equals the byte just when it is 0xFC or above, compared
  // unsigned: 0xFD stays 0xFD and is marked, 0x41 becomes 0xFC and is not.
  const __m256i lo_hits =
      _mm256_or_si256(_mm256_cmpeq_epi8(lo, _mm256_setzero_si256()), _mm256_cmpeq_epi8(_mm256_max_epu8(lo, high), lo));
  const __m256i hi_hits =
      _mm256_or_si256(_mm256_cmpeq_epi8(hi, _mm256_setzero_si256()), _mm256_cmpeq_epi8(_mm256_max_epu8(hi, high), hi));
  // The cast to uint32_t stops sign extension: without it a mark on byte 31 would also set bits 32
  // to 63.
  return static_cast<uint32_t>(_mm256_movemask_epi8(lo_hits)) |
         (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi_hits))) << 32);
}

__attribute__((target("avx2"))) void mark_blocks_avx2(const uint8_t* b, size_t blocks, uint64_t* marks) {
  for (size_t j = 0; j < blocks; ++j) marks[j] = active_body_mask64_avx2(b + 64 * j);
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#else
const bool kHasAvx2 = false;
#endif

// Relaxed order is enough, as the flag guards no other data and either form gives the same answer.
std::atomic<bool> wide_allowed{true};

}  // namespace

bool wide_forms() { return kHasAvx2 && wide_allowed.load(std::memory_order_relaxed); }

void allow_wide_forms(bool allowed) { wide_allowed.store(allowed, std::memory_order_relaxed); }

void mark_active_body_blocks(const uint8_t* b, size_t blocks, uint64_t* marks) {
#if defined(VUK_WIDE_FORMS)
  if (wide_forms()) {
    mark_blocks_avx2(b, blocks, marks);
    return;
  }
#endif
  for (size_t j = 0; j < blocks; ++j) marks[j] = active_body_mask64(b + 64 * j);
}

size_t find_zero_or_opener(const uint8_t* b, size_t n) {
  size_t i = 0;
#if defined(VUK_WIDE_FORMS)
  if (wide_forms()) {
    i = find_first_avx2(b, n, ZeroOrOpenerHits{});
    // With 64 bytes still ahead, i must be a hit. Otherwise it may be a hit or the start of the
    // tail: with n = 100 a hit at 50 also falls through, and the search below finds it again at
    // its first byte.
    if (i + 64 <= n) return i;
  }
#endif
  return i + byte_search_detail::find_zero_or_opener_sse(b + i, n - i);
}

}  // namespace vuk
