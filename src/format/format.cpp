/*
 * Converts the fixed-layout records of a textbase between structs and bytes, one field at a time
 * at the offsets named in the header. Composite records are built from smaller ones: a parameter
 * block from location sets, a slot from two descriptors. The fixed-size functions take bare
 * pointers and check no length, so the caller must supply the whole record or room for it.
 * Decoding does not judge the values; comparing magic, marks or type words is left to the caller.
 */
#include "format/format.h"

namespace vuk {

namespace {

Location decode_location(const uint8_t* p) {
  Location l;
  l.drive = p[0];
  std::memcpy(l.directory.data(), p + 1, kLocationDirectorySize);
  return l;
}

void encode_location(const Location& l, uint8_t* p) {
  p[0] = l.drive;
  std::memcpy(p + 1, l.directory.data(), kLocationDirectorySize);
}

// The offsets are relative to p, so one function serves both sets in the block: the target set
// starts at 162, which puts its base name at 162 + 130 = 292.
LocationSet decode_location_set(const uint8_t* p) {
  LocationSet s;
  s.text_location = decode_location(p + param_offsets::text_location);
  s.index_location = decode_location(p + param_offsets::index_location);
  std::memcpy(s.base_name.data(), p + param_offsets::base_name, kBaseNameFieldSize);
  return s;
}

void encode_location_set(const LocationSet& s, uint8_t* p) {
  encode_location(s.text_location, p + param_offsets::text_location);
  encode_location(s.index_location, p + param_offsets::index_location);
  std::memcpy(p + param_offsets::base_name, s.base_name.data(), kBaseNameFieldSize);
}

}  // namespace

ParamBlock decode_param_block(const uint8_t* b) {
  ParamBlock p;
  std::memcpy(p.leading.data(), b, p.leading.size());
  p.mode = b[param_offsets::mode];
  p.unused6 = b[6];
  p.repair_damaged = b[param_offsets::repair_damaged];
  p.alt_cutoff_date = get_u16(b + param_offsets::alt_cutoff_date);
  p.purged_cutoff_date = get_u16(b + param_offsets::purged_cutoff_date);
  p.source_locations = decode_location_set(b + param_offsets::source_locations);
  p.target_locations = decode_location_set(b + param_offsets::target_locations);
  std::memcpy(p.old_key.data(), b + param_offsets::old_key, kKeySize);
  std::memcpy(p.new_key.data(), b + param_offsets::new_key, kKeySize);
  std::memcpy(p.colours.data(), b + param_offsets::colours, kColourCount);
  return p;
}

void encode_param_block(const ParamBlock& p, uint8_t* b) {
  // The colours end at byte 368, so the last two bytes belong to no field and get their value only
  // from this fill.
  std::memset(b, 0, kParamBlockSize);
  std::memcpy(b, p.leading.data(), p.leading.size());
  b[param_offsets::mode] = p.mode;
  b[6] = p.unused6;
  b[param_offsets::repair_damaged] = p.repair_damaged;
  put_u16(b + param_offsets::alt_cutoff_date, p.alt_cutoff_date);
  put_u16(b + param_offsets::purged_cutoff_date, p.purged_cutoff_date);
  encode_location_set(p.source_locations, b + param_offsets::source_locations);
  encode_location_set(p.target_locations, b + param_offsets::target_locations);
  std::memcpy(b + param_offsets::old_key, p.old_key.data(), kKeySize);
  std::memcpy(b + param_offsets::new_key, p.new_key.data(), kKeySize);
  std::memcpy(b + param_offsets::colours, p.colours.data(), kColourCount);
}

FileHeader decode_file_header(const uint8_t* b) {
  FileHeader h;
  std::memcpy(h.magic.data(), b + header_offsets::magic, 3);
  h.type_word = get_u16(b + header_offsets::type_word);
  std::memcpy(h.name.data(), b + header_offsets::name, 8);
  h.marker = b[header_offsets::marker];
  h.copy_stamp = get_u32(b + header_offsets::copy_stamp);
  return h;
}

// The fields cover all 18 bytes without a gap (3 + 2 + 8 + 1 + 4), so callers may pass a buffer
// that has not been initialised.
void encode_file_header(const FileHeader& h, uint8_t* b) {
  std::memcpy(b + header_offsets::magic, h.magic.data(), 3);
  put_u16(b + header_offsets::type_word, h.type_word);
  std::memcpy(b + header_offsets::name, h.name.data(), 8);
  b[header_offsets::marker] = h.marker;
  put_u32(b + header_offsets::copy_stamp, h.copy_stamp);
}

TextDescriptor decode_descriptor(const uint8_t* b) {
  TextDescriptor d;
  // The cast brings back the sign: stored bytes FF FF FF FF become -1, the offset of a tempsaved
  // text.
  d.offset = static_cast<int32_t>(get_u32(b + descriptor_offsets::offset));
  d.length = get_u16(b + descriptor_offsets::length);
  d.stamp = get_u32(b + descriptor_offsets::stamp);
  d.flags = get_u16(b + descriptor_offsets::flags);
  return d;
}

void encode_descriptor(const TextDescriptor& d, uint8_t* b) {
  put_u32(b + descriptor_offsets::offset, static_cast<uint32_t>(d.offset));
  put_u16(b + descriptor_offsets::length, d.length);
  put_u32(b + descriptor_offsets::stamp, d.stamp);
  put_u16(b + descriptor_offsets::flags, d.flags);
  // The reserved bytes are not kept by decode_descriptor, so whatever stood there is replaced by
  // zeros when a record is decoded and written again.
  std::memset(b + descriptor_offsets::reserved, 0, 6);
}

// The current version takes bytes 0 to 17 and the previous one bytes 18 to 35.
SlotRecord decode_slot(const uint8_t* b) {
  return SlotRecord{decode_descriptor(b), decode_descriptor(b + kTextDescriptorSize)};
}

void encode_slot(const SlotRecord& s, uint8_t* b) {
  encode_descriptor(s.current, b);
  encode_descriptor(s.previous, b + kTextDescriptorSize);
}

TextIndexEntry decode_text_index_entry(const uint8_t* b) { return TextIndexEntry{get_u32(b), get_u16(b + 4)}; }

void encode_text_index_entry(const TextIndexEntry& e, uint8_t* b) {
  put_u32(b, e.tky_offset);
  put_u16(b + 4, e.tky_length);
}

// The 32-bit offsets stand at bytes 2 and 10, directly after 16-bit fields, so they are not
// aligned and must be read bytewise. The entry holds a date for the current version only.
TextPointerEntry decode_text_pointer_entry(const uint8_t* b) {
  TextPointerEntry e;
  e.text_id = get_u16(b + pointer_offsets::text_id);
  e.current_offset = get_u32(b + pointer_offsets::current_offset);
  e.current_length = get_u16(b + pointer_offsets::current_length);
  e.current_date = get_u16(b + pointer_offsets::current_date);
  e.previous_offset = get_u32(b + pointer_offsets::previous_offset);
  e.previous_length = get_u16(b + pointer_offsets::previous_length);
  return e;
}

void encode_text_pointer_entry(const TextPointerEntry& e, uint8_t* b) {
  put_u16(b + pointer_offsets::text_id, e.text_id);
  put_u32(b + pointer_offsets::current_offset, e.current_offset);
  put_u16(b + pointer_offsets::current_length, e.current_length);
  put_u16(b + pointer_offsets::current_date, e.current_date);
  put_u32(b + pointer_offsets::previous_offset, e.previous_offset);
  put_u16(b + pointer_offsets::previous_length, e.previous_length);
}

// Three ids give 4 + 2 * 4 = 12 bytes: the text id at 0, the mark at 2, the ids at 4, 6 and 8, and
// the end word at 10.
std::vector<uint8_t> encode_keyword_list(uint16_t text_id, std::span<const uint16_t> ids) {
  std::vector<uint8_t> out(keyword_list_size(ids.size()), 0);
  put_u16(out.data(), text_id);
  put_u16(out.data() + 2, kKeywordListMark);
  for (size_t k = 0; k < ids.size(); ++k) put_u16(out.data() + 4 + 2 * k, ids[k]);
  // The end word 0 is already in place.
  return out;
}

KeywordListRecord decode_keyword_list(std::span<const uint8_t> bytes) {
  KeywordListRecord l;
  // Too short for even an empty list: the default record goes back, and its mark of 0 tells it
  // from a real list, which has 0xFFFF.
  if (bytes.size() < 6) return l;
  l.text_id = get_u16(bytes.data());
  l.mark = get_u16(bytes.data() + 2);
  // The 6 bytes are the text id, the mark and the end word. A record of 12 bytes yields (12 - 6) /
  // 2 = 3 ids; so does one of 13, whose odd last byte is ignored.
  const size_t n = (bytes.size() - 6) / 2;
  l.ids.reserve(n);
  for (size_t i = 0; i < n; ++i) l.ids.push_back(get_u16(bytes.data() + 4 + 2 * i));
  l.end_word = get_u16(bytes.data() + 4 + 2 * n);
  return l;
}

// At least one NUL follows the keyword even when its length is a multiple of 4: 5 bytes make an
// entry of 8 with three NULs, and 8 bytes make one of 12 with four. The caller provides room for
// the padded size.
void encode_key_entry(std::span<const uint8_t> keyword, uint8_t* out) {
  const size_t size = key_entry_size(keyword.size());
  std::memcpy(out, keyword.data(), keyword.size());
  std::memset(out + keyword.size(), 0, size - keyword.size());
}

std::optional<size_t> key_entry_length(std::span<const uint8_t> bytes) {
  const void* nul = std::memchr(bytes.data(), 0, bytes.size());
  // Without a NUL the keyword may run on past these bytes, so no length is given; a NUL in first
  // place is different and gives a length of 0.
  if (nul == nullptr) return std::nullopt;
  return static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes.data());
}

size_t records_offset(std::span<const uint8_t> text_file) {
  // The version byte is at index 4, so at least five bytes are needed to read it. The call goes to
  // the overload that takes a version: 1 gives 34, and 2 gives 291.
  return records_offset(text_file.size() > header_offsets::version ? text_file[header_offsets::version] : 2);
}

std::array<uint8_t, kTextStartSize> encode_text_start(std::span<const uint8_t, kKeySize> scrambled_key,
                                                      std::span<const uint8_t, kPrologueSize> prologue) {
  // The zero fill supplies the leading 0x00. The key then starts at 1 and the prologue at 17,
  // which are file offsets 19 and 35 once the 18-byte header stands in front.
  std::array<uint8_t, kTextStartSize> out{};
  std::memcpy(out.data() + 1, scrambled_key.data(), kKeySize);
  std::memcpy(out.data() + 1 + kKeySize, prologue.data(), kPrologueSize);
  return out;
}

}  // namespace vuk
