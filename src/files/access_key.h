// The access key: the start of the text file, the scrambler, the cipher
// operations, and the creation of a new file set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "format/format.h"

namespace vuk {

struct RunState;

using AccessKey = std::array<uint8_t, kKeySize>;

inline bool key_is_empty(const AccessKey& k) { return k[0] == 0; }
// True when the text is re-keyed: the two keys differ in any byte.
inline bool keys_differ(const AccessKey& a, const AccessKey& b) { return a != b; }

// The scrambler's constants. Whatever reads a scrambled key (our vuk tool
// among them) must use these same values.
// A trailing zero byte at position i becomes (kScrambleFillBase - i) mod 256.
inline constexpr uint8_t kScrambleFillBase = 0xB7;
// How many bits of each output byte take a bit of a neighbouring work byte (at most 8).
inline constexpr int kScrambleBitCount = 8;
// Exclusive-ored into every output byte.
inline constexpr uint8_t kScrambleOutputMask = 0x5C;
// Stands in for an output byte that would be 0; never 0 itself.
inline constexpr uint8_t kScrambleReplacement = 0x3D;
static_assert(kScrambleBitCount >= 1 && kScrambleBitCount <= 8);
static_assert(kScrambleReplacement != 0);

// The work area of the scrambler; count is at most this.
inline constexpr size_t kScrambleWorkSize = 80;

// Turns count bytes of buffer (count at most kScrambleWorkSize) into their
// scrambled form in place. No output byte is ever 0.
void scramble_key(uint8_t* buffer, size_t count);

// The cipher operations over the text of length bytes at the start of
// buffer (the RecordBuffer); each returns the text's new length. In this
// release they change nothing.
size_t decipher_body(std::span<uint8_t> buffer, const AccessKey& key, size_t key_length, size_t length);
size_t encipher_body(std::span<uint8_t> buffer, const AccessKey& key, size_t key_length, size_t length);
// Transforms one NUL-terminated keyword in place; serves both directions.
void cipher_keyword(unsigned char* keyword, const AccessKey& key);

// Mode 'r': the seven files of the new set with headers and initial bytes,
// under the current locations, the text file with the input's prologue
// block. A file that cannot be created ends the run with the disk-full
// message.
void create_file_set(RunState& r, const std::array<uint8_t, kPrologueSize>& prologue);

}  // namespace vuk
