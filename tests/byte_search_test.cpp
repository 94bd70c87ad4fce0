#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "text/byte_search.h"

namespace vuk {
namespace {

size_t plain_zero_or_opener(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (b[i] == 0x00 || b[i] == 0xFE) return i;
  return n;
}

// Every length up to past three 64-byte blocks, every start alignment, and a
// byte searched for at every place (or none): the fast searches agree with
// a plain walk and read nothing past the end (the sanitizer build checks
// the bytes are the vector's own).
TEST(ByteSearch, AgreesWithAPlainWalkAtEveryLengthAndPlace) {
  std::mt19937 rng(7);
  const uint8_t hits[] = {0x00, 0xFC, 0xFD, 0xFE, 0xFF};
  for (size_t n = 0; n <= 200; ++n) {
    for (size_t align = 0; align < 4; ++align) {
      for (size_t at = 0; at <= n; ++at) {
        for (uint8_t hit : hits) {
          std::vector<uint8_t> v(align + n);
          for (auto& c : v) c = static_cast<uint8_t>(0x01 + rng() % 0xFB);  // 0x01..0xFB: no hit
          if (at < n) v[align + at] = hit;
          const uint8_t* b = v.data() + align;
          ASSERT_EQ(find_zero_or_opener(b, n), plain_zero_or_opener(b, n)) << n << " " << at;
          // The search a processor without AVX2 is given.
          ASSERT_EQ(byte_search_detail::find_zero_or_opener_sse(b, n), plain_zero_or_opener(b, n)) << n << " " << at;
        }
      }
    }
  }
}

// The marks of a run of blocks hold exactly the active body bytes of each,
// in the AVX2 form and the SSE2 one alike, at every alignment, and read
// nothing past the blocks asked for (the sanitizer build checks the bytes
// are the vector's own).
TEST(ByteSearch, MarksHoldEveryActiveByteOfEachBlock) {
  std::mt19937 rng(11);
  const uint8_t bytes[] = {0x00, 0x01, 0x7F, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
  for (bool wide : {true, false}) {
    allow_wide_forms(wide);
    for (int round = 0; round < 400; ++round) {
      const size_t blocks = rng() % 6;
      const size_t align = rng() % 16;
      std::vector<uint8_t> v(align + 64 * blocks);
      for (auto& c : v) c = rng() % 4 ? static_cast<uint8_t>(rng()) : bytes[rng() % 8];
      const uint8_t* b = v.data() + align;
      std::vector<uint64_t> got(blocks + 1, 0xA5A5A5A5A5A5A5A5u);
      mark_active_body_blocks(b, blocks, got.data());
      for (size_t j = 0; j < blocks; ++j) {
        uint64_t want = 0;
        for (size_t k = 0; k < 64; ++k)
          if (is_active_body_byte(b[64 * j + k])) want |= uint64_t{1} << k;
        ASSERT_EQ(got[j], want) << "block " << j << (wide ? " wide" : " narrow");
        ASSERT_EQ(active_body_mask64(b + 64 * j), want);
      }
      EXPECT_EQ(got[blocks], 0xA5A5A5A5A5A5A5A5u) << "nothing past the blocks asked for";
    }
  }
  allow_wide_forms(true);
}

}  // namespace
}  // namespace vuk
