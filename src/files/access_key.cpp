#include "files/access_key.h"

#include <algorithm>
#include <cstring>

#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
#include "files/header.h"

namespace vuk {

namespace {

uint8_t rotate_left(uint8_t v, unsigned n) {
  n &= 7;
  if (n == 0) return v;
  return static_cast<uint8_t>((v << n) | (v >> (8 - n)));
}

}  // namespace

void scramble_key(uint8_t* buffer, size_t count) {
  count = std::min(count, kScrambleWorkSize);
  if (count == 0) return;
  // Output byte i still needs the input bytes after it, wrapping at count, so the work is done on
  // a copy while buffer is overwritten.
  uint8_t work[kScrambleWorkSize] = {};
  std::memcpy(work, buffer, count);

  size_t len = 0;
  while (len < kScrambleWorkSize && work[len] != 0) ++len;

  // Check bytes, when the key leaves room for both.
  if (count >= 2 && len < count - 2) {
    // Both totals wrap at 16 bits and only their low bytes are stored: 'A' and 'B' give squares of
    // 8581 (0x2185), kept as 0x85, and a sum of 131, kept as 0x83.
    uint16_t squares = 0, sum = 0;
    for (size_t i = 0; i < count; ++i) {
      squares = static_cast<uint16_t>(squares + static_cast<uint16_t>(work[i] * work[i]));
      sum = static_cast<uint16_t>(sum + work[i]);
    }
    work[len] = static_cast<uint8_t>(squares);
    work[len + 1] = static_cast<uint8_t>(sum);
  }

  // Goes back from the end to the last nonzero byte, so a check byte that came out as 0 there is
  // filled as well. Position 10 would get 0xB7 - 10 = 0xAD.
  for (size_t i = count; i-- > 0;) {
    if (work[i] != 0) break;
    work[i] = static_cast<uint8_t>(kScrambleFillBase - i);
  }

  uint8_t parity = 0;
  for (size_t i = 0; i < count; ++i) parity ^= rotate_left(work[i], static_cast<unsigned>(i));

  for (size_t i = 0; i < count; ++i) {
    uint8_t out = parity;
    for (int j = 0; j < kScrambleBitCount; ++j) {
      uint8_t bit = static_cast<uint8_t>(work[(i + static_cast<size_t>(j)) % count] & (1u << j));
      out ^= bit;
    }
    out ^= kScrambleOutputMask;
    buffer[i] = out == 0 ? kScrambleReplacement : out;
  }
}

size_t decipher_body(std::span<uint8_t>, const AccessKey&, size_t, size_t length) { return length; }
size_t encipher_body(std::span<uint8_t>, const AccessKey&, size_t, size_t length) { return length; }
void cipher_keyword(unsigned char*, const AccessKey&) {}

namespace {

// Creates row with its header, writes bytes after it and closes it.
void create_one(RunState& r, int row, const uint8_t* bytes, size_t count) {
  int h = create_with_header(r, row, 0);
  if (h < 0) fail_disk_write(r);
  write_all(r, h, bytes, count);
  r.files.close(h);
}

}  // namespace

void create_file_set(RunState& r, const std::array<uint8_t, kPrologueSize>& prologue) {
  AccessKey key = r.config().params.new_key;
  scramble_key(key.data(), kKeySize);
  const auto start = encode_text_start(key, prologue);
  create_one(r, kRowText, start.data(), start.size());

  const uint8_t zeros[16] = {};
  static_assert(kTptInitial <= sizeof zeros && kFtxInitial <= sizeof zeros);
  create_one(r, kRowTpt, zeros, kTptInitial);
  create_one(r, kRowTix, zeros, kTixInitial);
  create_one(r, kRowKey, zeros, kKeyInitial);
  create_one(r, kRowTky, zeros, kTkyInitial);
  create_one(r, kRowFtx, zeros, kFtxInitial);
  create_one(r, kRowFky, zeros, kFkyInitial);
}

}  // namespace vuk
