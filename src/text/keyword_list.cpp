/*
 * Splits a keyword list at its 0x00 bytes: the constructor fixes the list's end, then each next()
 * moves a cursor towards it, and keyword_in_element compares the pieces one by one.
 */
#include "text/keyword_list.h"

#include <algorithm>

#include "text/codes.h"

namespace vuk {

KeywordWalk::KeywordWalk(std::span<const uint8_t> data, size_t first) : data_(data) {
  pos_ = std::min(first, data.size());
  list_end_ = pos_;
  while (list_end_ < data.size() && data[list_end_] != kCloser) ++list_end_;
}

std::optional<StoredKeyword> KeywordWalk::next() {
  if (pos_ >= list_end_) return std::nullopt;
  StoredKeyword k;
  k.begin = pos_;
  size_t q = pos_;
  while (q < list_end_ && data_[q] != 0x00) ++q;
  k.end = q;
  k.terminated = q < list_end_;
  // Stepping over the 0x00 puts the cursor on the list's end after the last keyword, so no empty
  // one follows.
  pos_ = k.terminated ? q + 1 : q;
  return k;
}

bool keyword_in_element(std::span<const uint8_t> keyword, std::span<const uint8_t> data, size_t first) {
  KeywordWalk walk(data, first);
  while (std::optional<StoredKeyword> k = walk.next()) {
    if (!k->terminated) return false;
    if (std::ranges::equal(data.subspan(k->begin, k->size()), keyword)) return true;
  }
  return false;
}

}  // namespace vuk
