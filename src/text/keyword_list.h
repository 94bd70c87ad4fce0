// The keyword element (code 0x1F): one or more keywords, each ended by 0x00,
// then the closing 0xFF that also ends the head. Every reader of a keyword
// list walks it here, bounded by the bytes it is handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vuk {

// The bytes a keyword of a sound list holds; the repair writes '_' in place
// of any other, and Pass 2 indexes a damaged text's keywords as so cleaned.
constexpr bool is_keyword_byte(uint8_t c) { return c == 0x01 || (c >= 0x21 && c <= 0xEF); }

// One keyword of a list: its bytes are data[begin, end).
struct StoredKeyword {
  size_t begin = 0;
  size_t end = 0;
  bool terminated = false;  // a 0x00 stands at end; false for a last keyword cut by the list's end
  size_t size() const { return end - begin; }
};

// The keywords of a keyword list in stored order, from data[first] (the byte
// after the element's code 0x1F, or the start of any keyword of it). The
// list ends at the first 0xFF from there or, in a damaged list, at the end
// of data; nothing at or past data.size() is read.
// An empty keyword (a 0x00 right after the code or after another keyword's
// 0x00) is handed out like any other; a 0x00 just before the list's end
// ends the last keyword and starts none.
class KeywordWalk {
 public:
  KeywordWalk(std::span<const uint8_t> data, size_t first);

  // The next keyword, or nothing when the list has no more.
  std::optional<StoredKeyword> next();
  // Position of the 0xFF that closes the list, or data.size() when none does.
  size_t list_end() const { return list_end_; }
  bool closed() const { return list_end_ < data_.size(); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_;
  size_t list_end_;
};

// True when keyword equals, byte for byte, one of the terminated keywords of
// the list walked from data[first]. A keyword cut by the list's end matches
// nothing.
bool keyword_in_element(std::span<const uint8_t> keyword, std::span<const uint8_t> data, size_t first);

}  // namespace vuk
