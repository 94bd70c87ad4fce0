#include "indexfiles.h"

namespace vuk::tool {

KeyFile parse_key_file(const std::vector<uint8_t>& b) {
  KeyFile k;
  size_t p = kFileHeaderSize + kKeyInitial;
  while (p < b.size()) {
    size_t q = p;
    while (q < b.size() && b[q] != 0) ++q;
    uint16_t id = static_cast<uint16_t>(p / 4);
    if (q == b.size()) {
      k.problems.push_back(".KEY: the entry of id " + std::to_string(id) + " has no terminating 0x00");
      break;
    }
    size_t len = q - p;
    size_t end = p + 4 * ((len + 4) / 4);
    k.entries[id].assign(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(q));
    if (end > b.size()) {
      k.problems.push_back(".KEY: the file ends inside the entry of id " + std::to_string(id));
      break;
    }
    for (size_t i = q; i < end; ++i)
      if (b[i] != 0) {
        k.problems.push_back(".KEY: the entry of id " + std::to_string(id) + " is not padded with 0x00");
        break;
      }
    p = end;
  }
  return k;
}

std::vector<TextPointerEntry> tpt_entries(const std::vector<uint8_t>& b) {
  std::vector<TextPointerEntry> out;
  for (size_t p = kFileHeaderSize; p + kTextPointerEntrySize <= b.size(); p += kTextPointerEntrySize)
    out.push_back(decode_text_pointer_entry(b.data() + p));
  return out;
}

std::vector<TextIndexEntry> tix_entries(const std::vector<uint8_t>& b) {
  std::vector<TextIndexEntry> out;
  for (size_t p = kFileHeaderSize; p + kTextIndexEntrySize <= b.size(); p += kTextIndexEntrySize)
    out.push_back(decode_text_index_entry(b.data() + p));
  return out;
}

KeywordList read_keyword_list(const std::vector<uint8_t>& tky, const TextIndexEntry& e) {
  KeywordList l;
  uint64_t end = static_cast<uint64_t>(e.tky_offset) + e.tky_length;
  if (e.tky_offset < kFileHeaderSize + kTkyInitial || end > tky.size()) {
    l.problem = "points outside .TKY";
    return l;
  }
  if (e.tky_length < 8 || e.tky_length % 2 != 0) {
    l.problem = "has a record length of " + std::to_string(e.tky_length);
    return l;
  }
  const uint8_t* r = tky.data() + e.tky_offset;
  l.text_id = get_u16(r);
  l.mark = get_u16(r + 2);
  size_t n = (e.tky_length - 6) / 2;
  for (size_t i = 0; i < n; ++i) l.ids.push_back(get_u16(r + 4 + 2 * i));
  if (l.mark != 0xFFFF) l.problem = "names a record without its 0xFFFF word";
  else if (get_u16(r + 4 + 2 * n) != 0) l.problem = "names a record that does not end in 0";
  return l;
}

}  // namespace vuk::tool
