// Where Pass 1 found the links of the sound texts, for Pass 3 to renumber
// them there without walking the bodies again: the places and their
// encoding, written and read here alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace vuk {

// Writes the gap (1 to 0xFFFF) at out as LinkPlaces keeps it: a byte, or
// 0xFF and two bytes (low first) for 255 and more. Returns the bytes it
// takes; out must have room for three.
inline size_t encode_link_gap(uint32_t gap, uint8_t* out) {
  const bool small = gap < 0xFF;
  out[0] = small ? static_cast<uint8_t>(gap) : uint8_t{0xFF};
  out[1] = static_cast<uint8_t>(gap & 0xFF);
  out[2] = static_cast<uint8_t>(gap >> 8);
  return small ? 1 : 3;
}

// The link elements of texts, each text by the file position of its
// opener: the offsets from that opener of its links' id bytes, in order,
// kept as the gaps between them (the first from the opener), each a byte,
// or 0xFF and two bytes (low first) for a gap of 255 to 0xFFFF. Pass 1
// notes them (add_gap); the run sequence hands them to Pass 3, which reads
// them back (next_link_place).
struct LinkPlaces {
  struct Text {
    uint32_t opener;
    uint32_t first;  // index in the gaps of the text's first gap
    uint32_t count;  // its links
  };
  // The most bytes of gaps, and texts, kept: 1 MiB and 768 KiB.
  static constexpr size_t kGapBytes = size_t{1} << 20;
  static constexpr size_t kTexts = size_t{1} << 16;

  std::vector<Text> texts;  // in the order of their openers
  std::unique_ptr<uint8_t[]> gap_store;  // kGapBytes, filled from the front
  size_t gap_count = 0;

  bool on() const { return gap_store != nullptr; }
  // Adds one gap; false, with nothing added, for a gap that cannot be kept
  // (0, or more than 0xFFFF) or when the room is full.
  bool add_gap(int64_t gap) {
    if (gap <= 0 || gap > 0xFFFF || gap_count + 3 > kGapBytes) return false;
    gap_count += encode_link_gap(static_cast<uint32_t>(gap), gap_store.get() + gap_count);
    return true;
  }
  // Adds gaps already encoded (count bytes of whole gaps, each of 1 to
  // 0xFFFF), as add_gap would one by one; false, with nothing added, where
  // the room might not hold them.
  bool add_encoded(const uint8_t* encoded, size_t count) {
    if (gap_count + count + 3 > kGapBytes) return false;
    std::memcpy(gap_store.get() + gap_count, encoded, count);
    gap_count += count;
    return true;
  }
  std::span<const uint8_t> gaps() const { return {gap_store.get(), gap_count}; }
  // Takes the room for all that may be noted; the pages are resident only
  // as they are written. False, with nothing taken, when it cannot be had.
  bool open() {
    *this = LinkPlaces{};
    gap_store.reset(new (std::nothrow) uint8_t[kGapBytes]);
    if (!gap_store) return false;
    try {
      texts.reserve(kTexts);
    } catch (const std::bad_alloc&) {
      gap_store.reset();
      return false;
    }
    return true;
  }
};

// The next place of a gap list, from k on, added to place; false when the
// list runs out early (a gap cut off included).
inline bool next_link_place(std::span<const uint8_t> gaps, size_t& k, size_t& place) {
  if (k >= gaps.size()) return false;
  size_t gap = gaps[k++];
  if (gap == 0xFF) {
    if (k + 2 > gaps.size()) return false;
    gap = gaps[k] | (static_cast<size_t>(gaps[k + 1]) << 8);
    k += 2;
  }
  place += gap;
  return true;
}

}  // namespace vuk
