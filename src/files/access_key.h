// The access key: the start of the text file, the scrambler, the cipher
// operations, and the creation of a new file set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "files/format.h"

namespace vuk {

struct RunState;

using AccessKey = std::array<uint8_t, kKeySize>;

inline bool key_is_empty(const AccessKey& k) { return k[0] == 0; }
// True when the text is re-keyed: the two keys differ in any byte.
inline bool keys_differ(const AccessKey& a, const AccessKey& b) { return a != b; }

// Turns count bytes of buffer into their scrambled form in place.
void scramble_key(uint8_t* buffer, size_t count);

// The cipher operations. In this release they change nothing.
size_t decipher_body(RunState& r, const AccessKey& key, size_t key_length, size_t length);
size_t encipher_body(RunState& r, const AccessKey& key, size_t key_length, size_t length);
// Transforms one NUL-terminated keyword in place; serves both directions.
void cipher_keyword(unsigned char* keyword, const AccessKey& key);

// Mode 'r': the seven files of the new set with headers and initial bytes.
void create_file_set(RunState& r);

}  // namespace vuk
