// Character classes and case mapping of code page 437.
#pragma once

#include <array>
#include <cstdint>

namespace vuk {

// Entry 0 or 0xFF: the code is not a letter.
extern const std::array<uint8_t, 256> lower_table;
extern const std::array<uint8_t, 256> upper_table;

uint16_t char_to_lower(uint16_t c);
uint16_t char_to_upper(uint16_t c);
// char_to_upper when char_to_lower gives the character back, else unchanged.
uint16_t char_to_upper_reversible(uint16_t c);

}  // namespace vuk
