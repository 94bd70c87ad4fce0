/*
 * Pins down the exact bytes of the scrambled key and of a newly created file set, since both end
 * up on disk. The first tests run plain byte arrays through the scrambler and compare results,
 * mostly by building a second key that must scramble to the same bytes. The later ones create a
 * whole file set in a test rig, then read the files back or inject a fault and look at how the run
 * ended.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "files/access_key.h"
#include "files/file_set.h"
#include "messages/messages.h"
#include "support/fixtures.h"
#include "support/textbase_rig.h"

namespace vuk {
namespace {

using Key = std::array<uint8_t, kKeySize>;

// Shorter strings are padded with zero bytes by the value-initialised array; longer ones are cut
// at the key size, so the copy never overruns.
Key key_of(const std::string& s) {
  Key k{};
  std::memcpy(k.data(), s.data(), std::min(s.size(), k.size()));
  return k;
}

// The key is taken by value because the scrambling works in place; the caller's key stays usable
// for a comparison.
Key scrambled(Key k) {
  scramble_key(k.data(), k.size());
  return k;
}

TEST(ScrambleKey, NoOutputByteIsEverZero) {
  std::vector<Key> keys;
  keys.push_back(Key{});                  // empty
  keys.push_back(key_of("SECRET"));
  // The leading zero is stored afterwards: a literal that began with one would make an empty
  // string, and the remaining characters would be lost.
  Key zero_first = key_of("xSECRET");
  zero_first[0] = 0;                      // empty by its first byte, other bytes set
  keys.push_back(zero_first);
  for (int v = 1; v < 256; ++v) {
    Key k;
    k.fill(static_cast<uint8_t>(v));
    keys.push_back(k);
  }
  // The fixed seed makes a failure repeatable. The multiplication wraps at 32 bits, and the byte
  // is taken from bit 16 upwards because the low bits of such a generator repeat quickly.
  uint32_t seed = 12345;
  for (int n = 0; n < 20000; ++n) {
    Key k;
    for (auto& b : k) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 16);
    }
    // As 3 and 16 share no factor, the zero visits every position in turn: n = 3 clears byte 3, n
    // = 18 clears byte 2.
    if (n % 3 == 0) k[static_cast<size_t>(n % 16)] = 0;  // shorter keys too
    keys.push_back(k);
  }
  for (const Key& k : keys) {
    Key out = scrambled(k);
    for (uint8_t b : out) ASSERT_NE(b, 0);
  }
}

TEST(ScrambleKey, EmptyKeyTakesTheFillValues) {
  // Sixteen zero bytes: every position becomes its fill value, so the key
  // made of those values scrambles to the same bytes.
  Key fill;
  for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<uint8_t>(kScrambleFillBase - i);
  EXPECT_EQ(scrambled(Key{}), scrambled(fill));
  EXPECT_EQ(scrambled(Key{}), scrambled(Key{}));
}

TEST(ScrambleKey, CheckBytesOnlyWhenTheKeyLeavesRoomForBoth) {
  // 13 characters: the check bytes (low bytes of the sum of squares and of
  // the sum) go to positions 13 and 14.
  const std::string k13 = "ABCDEFGHIJKLM";
  uint16_t squares = 0, sum = 0;
  // Only the low bytes count, so wrapping at 16 bits does no harm: the squares add up to 65715,
  // which wraps to 179, and the sum is 923, whose low byte is 155.
  for (unsigned char c : k13) {
    squares = static_cast<uint16_t>(squares + c * c);
    sum = static_cast<uint16_t>(sum + c);
  }
  // Both must be nonzero, or the hand-made key would equal the plain one at that position and the
  // comparison would show nothing there.
  ASSERT_NE(static_cast<uint8_t>(squares), 0);
  ASSERT_NE(static_cast<uint8_t>(sum), 0);
  Key with_checks = key_of(k13);
  with_checks[13] = static_cast<uint8_t>(squares);
  with_checks[14] = static_cast<uint8_t>(sum);
  EXPECT_EQ(scrambled(key_of(k13)), scrambled(with_checks));
  // Other values in positions 13 and 14 must change the result, which shows that the match above
  // depends on the check bytes.
  EXPECT_NE(scrambled(key_of(k13)), scrambled(key_of(k13 + "\x01\x01")));

  // 15 characters: no check bytes; position 15 only takes its fill value.
  const std::string k15 = "ABCDEFGHIJKLMNO";
  Key filled = key_of(k15);
  filled[15] = static_cast<uint8_t>(kScrambleFillBase - 15);
  EXPECT_EQ(scrambled(key_of(k15)), scrambled(filled));
}

TEST(ScrambleKey, KnownKeyGivesKnownBytes) {
  // Scrambled keys stand in text files; the constants must not drift.
  const Key expected = {0x7B, 0x20, 0xBC, 0xB7, 0x88, 0x9B, 0x96, 0x91, 0x91, 0x13, 0x56, 0x75, 0x74, 0x77, 0x6A, 0x7F};
  EXPECT_EQ(scrambled(key_of("LAWFIRM")), expected);
}

TEST(CipherHooks, LeaveDataUnchanged) {
  unsigned char kw[] = "Cat";
  cipher_keyword(kw, key_of("KEY"));
  EXPECT_STREQ(reinterpret_cast<char*>(kw), "Cat");
  std::vector<uint8_t> text(200, 'x');
  EXPECT_EQ(decipher_body(text, key_of("KEY"), kKeySize, 123u), 123u);
  EXPECT_EQ(encipher_body(text, key_of("KEY"), kKeySize, 77u), 77u);
  EXPECT_EQ(text, std::vector<uint8_t>(200, 'x'));
}

TEST(CreateFileSet, SevenFilesWithTheirInitialBytes) {
  test::TextbaseRig rig('r', [](ParamBlock& p) { p.new_key = key_of("LAWFIRM"); });
  std::array<uint8_t, kPrologueSize> prologue{};
  // Neighbouring bytes differ, so a prologue written shifted by a byte would not compare equal.
  for (size_t i = 0; i < kPrologueSize; ++i) prologue[i] = static_cast<uint8_t>(i + 1);
  ASSERT_FALSE(rig.ends_run([&] { create_file_set(rig.r, prologue); }));

  const struct {
    const char* ext;
    uint16_t type;
    size_t length;
  } files[] = {{"VUK", kTextFileType, 291}, {"TPT", kIndexFileType, 34}, {"TIX", kIndexFileType, 24},
               {"KEY", kIndexFileType, 24}, {"TKY", kIndexFileType, 20}, {"FTX", kTextFileType, 26},
               {"FKY", kTextFileType, 26}};
  for (const auto& f : files) {
    std::vector<uint8_t> bytes = test::read_file(rig.target(f.ext));
    // Fatal on a wrong size, because the header slice below and the fixed offsets after the loop
    // rely on it.
    ASSERT_EQ(bytes.size(), f.length) << f.ext;
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + kFileHeaderSize), test::rig_header(f.type))
        << f.ext;
    if (std::string(f.ext) != "VUK") {
      for (size_t i = kFileHeaderSize; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << f.ext << " " << i;
    }
  }
  std::vector<uint8_t> text = test::read_file(rig.target("VUK"));
  EXPECT_EQ(text[18], 0);
  Key key = scrambled(key_of("LAWFIRM"));
  // Comparing the whole range up to the prologue also proves that the key fills it exactly.
  EXPECT_EQ(std::vector<uint8_t>(text.begin() + kTextKeyOffset, text.begin() + kPrologueOffset),
            std::vector<uint8_t>(key.begin(), key.end()));
  EXPECT_EQ(std::vector<uint8_t>(text.begin() + kPrologueOffset, text.end()),
            std::vector<uint8_t>(prologue.begin(), prologue.end()));
}

TEST(CreateFileSet, ZeroPrologueOfAnOldInputIsWrittenAsIs) {
  test::TextbaseRig rig;
  const std::array<uint8_t, kPrologueSize> prologue{};
  ASSERT_FALSE(rig.ends_run([&] { create_file_set(rig.r, prologue); }));
  std::vector<uint8_t> text = test::read_file(rig.target("VUK"));
  ASSERT_EQ(text.size(), kRecordsOffsetV2);
  for (size_t i = kPrologueOffset; i < text.size(); ++i) EXPECT_EQ(text[i], 0) << i;
  // An empty key still stands scrambled, with no zero byte.
  for (size_t i = kTextKeyOffset; i < kPrologueOffset; ++i) EXPECT_NE(text[i], 0) << i;
}

TEST(CreateFileSet, CreatesInOrderAndStopsAtAFailedCreate) {
  // Order of creation: text file, .TPT, .TIX, .KEY, .TKY, .FTX, .FKY.
  const char* order[] = {"VUK", "TPT", "TIX", "KEY", "TKY", "FTX", "FKY"};
  for (int failing = 1; failing <= 7; ++failing) {
    test::TextbaseRig rig;
    rig.r.files.faults.fail_open_at = failing;
    ASSERT_TRUE(rig.ends_run([&] { create_file_set(rig.r, {}); }));
    EXPECT_EQ(rig.r.outcome, RunOutcome::fatal);
    EXPECT_EQ(rig.r.end_message, msg::kDiskFull);
    for (int k = 0; k < 7; ++k) {
      // Creates count from 1 and k from 0: with failing = 3 the first two files exist, and neither
      // the third nor any later one does.
      EXPECT_EQ(std::filesystem::exists(rig.target(order[k])), k < failing - 1) << failing << " " << order[k];
    }
  }
}

TEST(CreateFileSet, ShortWriteEndsTheRun) {
  test::TextbaseRig rig;
  // Here the files open but a write comes up short; the run must end with the same message as for
  // a failed create.
  rig.r.files.faults.short_write_at = 3;
  ASSERT_TRUE(rig.ends_run([&] { create_file_set(rig.r, {}); }));
  EXPECT_EQ(rig.r.end_message, msg::kDiskFull);
}

}  // namespace
}  // namespace vuk
