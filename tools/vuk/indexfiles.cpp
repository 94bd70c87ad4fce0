/*
 * Turns the raw bytes of .KEY, .TPT, .TIX and .TKY files into entries, testing sizes before the
 * format decoders are handed any bytes. Damage in .KEY and .TKY comes back as text beside what
 * could be read, while .TPT and .TIX yield their whole entries.
 */
#include "indexfiles.h"

#include <span>

namespace vuk::tool {

KeyFile parse_key_file(const std::vector<uint8_t>& b) {
  KeyFile k;
  size_t p = kFileHeaderSize + kKeyInitial;
  while (p < b.size()) {
    // The id is the entry's offset in units of 4 bytes: the entry at byte 24 has id 6.
    uint16_t id = static_cast<uint16_t>(p / 4);
    const std::optional<size_t> len = key_entry_length(std::span(b).subspan(p));
    if (!len) {
      k.problems.push_back(".KEY: the entry of id " + std::to_string(id) + " has no terminating 0x00");
      break;
    }
    const size_t q = p + *len;
    const size_t end = p + key_entry_size(*len);
    // Stored before the two checks below, so an entry with damaged padding is still in the map.
    k.entries[id].assign(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(q));
    // Must precede the padding loop, which reads up to end.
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
  // Summed in 64 bits, so that a large offset and length cannot wrap round and pass the bounds
  // test.
  uint64_t end = static_cast<uint64_t>(e.tky_offset) + e.tky_length;
  if (e.tky_offset < kFileHeaderSize + kTkyInitial || end > tky.size()) {
    l.problem = "points outside .TKY";
    return l;
  }
  if (e.tky_length < 8 || e.tky_length % 2 != 0) {
    l.problem = "has a record length of " + std::to_string(e.tky_length);
    return l;
  }
  KeywordListRecord record = decode_keyword_list(std::span(tky).subspan(e.tky_offset, e.tky_length));
  l.text_id = record.text_id;
  l.mark = record.mark;
  l.ids = std::move(record.ids);
  // The ids are already filled in, so a caller can have them along with the problem.
  if (l.mark != kKeywordListMark) l.problem = "names a record without its 0xFFFF word";
  else if (record.end_word != 0) l.problem = "names a record that does not end in 0";
  return l;
}

}  // namespace vuk::tool
