// The byte grammar of the text file: elements, TextIds and date stamps.
// Every walk is handed the end of the bytes it may read and reports running
// off that end instead of reading past it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/codes.h"

namespace vuk {

// Where the element whose code byte stands at pos ends, within data[0, end).
struct ElementEnd {
  size_t next;    // position after the element; for the keyword element (0x1F),
                  // the position of its closing 0xFF; `end` when incomplete
  bool complete;  // false when the element runs past `end`
};

// The element length rule. pos must be below end.
ElementEnd next_element(const uint8_t* data, size_t pos, size_t end);

// A TextId is valid unless its low or high byte is 0xFE or 0xFF.
constexpr bool is_valid_id(uint16_t id) {
  uint8_t lo = static_cast<uint8_t>(id), hi = static_cast<uint8_t>(id >> 8);
  return lo < 0xFE && hi < 0xFE;
}
// The next valid id after id (wrapping at 16 bits).
constexpr uint16_t next_valid_id(uint16_t id) {
  do {
    id = static_cast<uint16_t>(id + 1);
  } while (!is_valid_id(id));
  return id;
}

// Packs the 6-byte payload of element 0x06 (day, month, year, hour, minute,
// second) into a stamp: DOS date in the high half, DOS time in the low half.
uint32_t pack_date_time(const uint8_t* payload);

inline constexpr size_t kNoPosition = static_cast<size_t>(-1);

// Walks the head of the record at data[0] (the opener) from byte 1 and
// returns the position of its keyword element's code 0x1F, or kNoPosition
// when the head ends (0xFF) first or an element runs past end.
size_t find_keyword_element(const uint8_t* data, size_t end);

}  // namespace vuk
