// Every on-disk constant and fixed-layout record of a textbase, named once.
// Records are encoded and decoded byte by byte, little-endian; no struct is
// ever cast over file bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vuk {

// ---- little-endian helpers ------------------------------------------------

inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// FNV-1a over bytes, 64 bits, continued from h: the digest the report
// gives of a text left out, by which a rescue knows it again.
inline constexpr uint64_t kFnv64Start = 0xCBF29CE484222325ull;
inline uint64_t fnv1a64(const uint8_t* p, size_t n, uint64_t h = kFnv64Start) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// ---- sizes and fixed numbers -------------------------------------------------

inline constexpr size_t kParamBlockSize = 370;
inline constexpr size_t kLocationSize = 65;
inline constexpr size_t kLocationDirectorySize = 64;
inline constexpr size_t kLocationSetSize = 150;
inline constexpr size_t kBaseNameFieldSize = 20;
inline constexpr size_t kBaseNameMax = 8;
inline constexpr size_t kKeySize = 16;
inline constexpr size_t kColourCount = 24;

inline constexpr size_t kFileHeaderSize = 18;
inline constexpr uint16_t kTextFileType = 0x0200;   // text file, .BAK, .FTX, .FKY, .LOP
inline constexpr uint16_t kIndexFileType = 0x0101;  // .TIX .TPT .KEY .TKY .ORD, tempsaved
inline constexpr uint8_t kHeaderMarker = 0x1A;

// Start of the text file.
inline constexpr size_t kTextKeyOffset = 19;          // after the header and one 0 byte
inline constexpr size_t kPrologueOffset = 35;
inline constexpr size_t kPrologueSize = 256;
inline constexpr size_t kRecordsOffsetV2 = 291;       // format version 2 and later
inline constexpr size_t kRecordsOffsetV1 = 34;        // format version below 2

inline constexpr size_t kRecordBufferSize = 32768;
// Room past the RecordBuffer for what the writers and the repair put after
// a body: four 0x00 bytes, a bracket closer and its 0x00, and a margin.
inline constexpr size_t kRecordBufferSlack = 64;
inline constexpr uint16_t kMaxMeasuredLength = 0x7FFF;  // Pass 1 caps lengths here
inline constexpr size_t kMaxWrittenText = 32766;        // head + body as written

inline constexpr size_t kTextDescriptorSize = 18;
inline constexpr size_t kSlotRecordSize = 36;
inline constexpr size_t kWorkfileChunkRecords = 256;
inline constexpr size_t kWorkfileChunkSize = kWorkfileChunkRecords * kSlotRecordSize;  // 9,216
// Index entries staged per workfile chunk: the ids of 256 records and the
// invalid ids between them. 256 consecutive valid ids can enclose two pairs
// of invalid ones (a chunk that starts at an id whose low byte is 0xFD
// passes both xxFE-xxFF and yyFE-yyFF), so a chunk spans up to 260 ids.
inline constexpr size_t kStagingEntries = 260;

inline constexpr size_t kTextIndexEntrySize = 6;
inline constexpr size_t kTextPointerEntrySize = 16;

inline constexpr size_t kPass1ChunkSize = 28672;
// Pass 3 reads the input text file in stretches of this size: neighbouring
// texts cost one read.
inline constexpr size_t kPass3CacheSize = 256 * 1024;
inline constexpr size_t kKeyLoadChunkSize = 16384;
inline constexpr size_t kKeyWriteBufferSize = 4096;
inline constexpr uint16_t kFirstKeywordId = 6;  // the first entry lies at byte 24

inline constexpr uint16_t kHighestAcceptedId = 32766;
inline constexpr size_t kIdMapCells = 32766;

// ---- ParamBlock ----------------------------------------------------------------

struct Location {
  uint8_t drive = 0;  // drive letter as a character, 0 for none
  std::array<uint8_t, kLocationDirectorySize> directory{};
};

struct LocationSet {
  Location text_location;
  Location index_location;
  std::array<uint8_t, kBaseNameFieldSize> base_name{};
};

// The 370-byte parameter file VUK.RGD.
struct ParamBlock {
  std::array<uint8_t, 5> leading{};  // never read
  uint8_t mode = 0;
  uint8_t unused6 = 0;
  uint8_t repair_damaged = 0;
  uint16_t alt_cutoff_date = 0;
  uint16_t purged_cutoff_date = 0;
  LocationSet source_locations;
  LocationSet target_locations;
  std::array<uint8_t, kKeySize> old_key{};
  std::array<uint8_t, kKeySize> new_key{};
  std::array<uint8_t, kColourCount> colours{};
};

namespace param_offsets {
inline constexpr size_t mode = 5;
inline constexpr size_t repair_damaged = 7;
inline constexpr size_t alt_cutoff_date = 8;
inline constexpr size_t purged_cutoff_date = 10;
inline constexpr size_t source_locations = 12;
inline constexpr size_t target_locations = 162;
inline constexpr size_t old_key = 312;
inline constexpr size_t new_key = 328;
inline constexpr size_t colours = 344;
// within a LocationSet
inline constexpr size_t text_location = 0;
inline constexpr size_t index_location = 65;
inline constexpr size_t base_name = 130;
}  // namespace param_offsets
static_assert(param_offsets::colours + kColourCount <= kParamBlockSize);  // the last 2 bytes are not read
static_assert(param_offsets::base_name + kBaseNameFieldSize == kLocationSetSize);

// Decodes a block of exactly kParamBlockSize bytes (a short file is passed
// zero-filled by the caller).
ParamBlock decode_param_block(const uint8_t* bytes);
void encode_param_block(const ParamBlock& block, uint8_t* out);

// ---- FileHeader -----------------------------------------------------------------

struct FileHeader {
  std::array<uint8_t, 3> magic{{'V', 'U', 'K'}};
  uint16_t type_word = kTextFileType;
  std::array<uint8_t, 8> name{};
  uint8_t marker = kHeaderMarker;
  uint32_t copy_stamp = 0;

  bool operator==(const FileHeader&) const = default;
};

namespace header_offsets {
inline constexpr size_t magic = 0;
inline constexpr size_t type_word = 3;
inline constexpr size_t version = 4;  // high byte of the type word
inline constexpr size_t name = 5;
inline constexpr size_t marker = 13;
inline constexpr size_t copy_stamp = 14;
}  // namespace header_offsets
static_assert(header_offsets::copy_stamp + 4 == kFileHeaderSize);

FileHeader decode_file_header(const uint8_t* bytes);
void encode_file_header(const FileHeader& header, uint8_t* out);

// Which fields of two headers differ. Every comparison of file headers is
// made here; each caller decides what the fields it looks at mean.
struct HeaderDifference {
  bool magic = false, type_word = false, name = false, marker = false, copy_stamp = false;
  constexpr bool any() const { return magic || type_word || name || marker || copy_stamp; }
};
constexpr HeaderDifference compare_headers(const FileHeader& a, const FileHeader& b) {
  return {a.magic != b.magic, a.type_word != b.type_word, a.name != b.name, a.marker != b.marker,
          a.copy_stamp != b.copy_stamp};
}
// The name a header carries, up to its first NUL.
inline std::string header_name(const FileHeader& h) {
  std::string name(reinterpret_cast<const char*>(h.name.data()), h.name.size());
  return name.substr(0, name.find('\0'));
}
// The header begins with the product's magic, whatever else it holds.
constexpr bool magic_is_product(const FileHeader& h) { return !compare_headers(h, FileHeader{}).magic; }
// The product's magic and the marker where they belong: a header of this
// program's files, of whichever textbase and kind.
constexpr bool is_product_header(const FileHeader& h) {
  const HeaderDifference d = compare_headers(h, FileHeader{});
  return !d.magic && !d.marker;
}
// Headers of one textbase: the magic, the name and the marker agree (the
// type word tells the kinds of file apart, the copy stamp the copies).
constexpr bool same_textbase(const FileHeader& a, const FileHeader& b) {
  const HeaderDifference d = compare_headers(a, b);
  return !d.magic && !d.name && !d.marker;
}
// Headers of one copy of one textbase: same_textbase and the copy stamp.
constexpr bool same_copy(const FileHeader& a, const FileHeader& b) {
  return same_textbase(a, b) && !compare_headers(a, b).copy_stamp;
}

// ---- TextDescriptor and SlotRecord ----------------------------------------

// One version of one text, as Pass 1 found it.
struct TextDescriptor {
  int32_t offset = 0;     // position of the opener in the input text file; -1 for a tempsaved text
  uint16_t length = 0;    // bytes from the opener up to, not including, the byte that ended it
  uint32_t stamp = 0;     // DOS date in the high half, DOS time in the low half
  uint16_t flags = 0;

  uint16_t date() const { return static_cast<uint16_t>(stamp >> 16); }
  bool empty() const { return offset == 0 && length == 0 && stamp == 0 && flags == 0; }
  bool operator==(const TextDescriptor&) const = default;
};

namespace descriptor_offsets {
inline constexpr size_t offset = 0;
inline constexpr size_t length = 4;
inline constexpr size_t stamp = 6;
inline constexpr size_t flags = 10;
inline constexpr size_t reserved = 12;  // 6 bytes, always 0
}  // namespace descriptor_offsets
static_assert(descriptor_offsets::reserved + 6 == kTextDescriptorSize);

TextDescriptor decode_descriptor(const uint8_t* bytes);
void encode_descriptor(const TextDescriptor& d, uint8_t* out);

// The two versions a SlotRecord holds of a text.
enum class Half : uint8_t { current, previous };

struct SlotRecord {
  TextDescriptor current;
  TextDescriptor previous;
  bool operator==(const SlotRecord&) const = default;
};
static_assert(2 * kTextDescriptorSize == kSlotRecordSize);

SlotRecord decode_slot(const uint8_t* bytes);
void encode_slot(const SlotRecord& s, uint8_t* out);

// ---- index entries ------------------------------------------------------------

// .TIX entry for one TextId.
struct TextIndexEntry {
  uint32_t tky_offset = 0;
  uint16_t tky_length = 0;
  bool operator==(const TextIndexEntry&) const = default;
};
TextIndexEntry decode_text_index_entry(const uint8_t* bytes);
void encode_text_index_entry(const TextIndexEntry& e, uint8_t* out);

// .TPT entry for one TextId.
struct TextPointerEntry {
  uint16_t text_id = 0;
  uint32_t current_offset = 0;
  uint16_t current_length = 0;
  uint16_t current_date = 0;
  uint32_t previous_offset = 0;
  uint16_t previous_length = 0;
  bool operator==(const TextPointerEntry&) const = default;
};
namespace pointer_offsets {
inline constexpr size_t text_id = 0;
inline constexpr size_t current_offset = 2;
inline constexpr size_t current_length = 6;
inline constexpr size_t current_date = 8;
inline constexpr size_t previous_offset = 10;
inline constexpr size_t previous_length = 14;
}  // namespace pointer_offsets
static_assert(pointer_offsets::previous_length + 2 == kTextPointerEntrySize);
TextPointerEntry decode_text_pointer_entry(const uint8_t* bytes);
void encode_text_pointer_entry(const TextPointerEntry& e, uint8_t* out);

// ---- keyword lists (.TKY) and keyword entries (.KEY) ------------------------

// A keyword list: the TextId, the mark 0xFFFF, one keyword id per keyword,
// and the end word 0.
inline constexpr uint16_t kKeywordListMark = 0xFFFF;
inline constexpr size_t keyword_list_size(size_t ids) { return 4 + 2 * (ids + 1); }
std::vector<uint8_t> encode_keyword_list(uint16_t text_id, std::span<const uint16_t> ids);
struct KeywordListRecord {
  uint16_t text_id = 0;
  uint16_t mark = 0;
  std::vector<uint16_t> ids;
  uint16_t end_word = 0;
};
// The record of bytes.size() bytes (at least 6): every word between the
// mark and the last one is a keyword id.
KeywordListRecord decode_keyword_list(std::span<const uint8_t> bytes);

// A .KEY entry: the keyword's bytes and 1 to 4 NULs, a whole number of
// 4-byte units; the keyword's id is the entry's offset divided by 4.
inline constexpr uint32_t key_entry_units(size_t length) { return static_cast<uint32_t>((length + 4) / 4); }
inline constexpr size_t key_entry_size(size_t length) { return 4 * key_entry_units(length); }
// Writes the entry of keyword (it holds no NUL) into out[0, key_entry_size).
void encode_key_entry(std::span<const uint8_t> keyword, uint8_t* out);
// The length of the keyword whose entry starts at bytes[0]: the bytes before
// its NUL; nothing when bytes holds no NUL.
std::optional<size_t> key_entry_length(std::span<const uint8_t> bytes);

// ---- the start of the text file -----------------------------------------

// The format version of a file: the high byte of its header's type word.
constexpr uint8_t format_version(const FileHeader& h) { return static_cast<uint8_t>(h.type_word >> 8); }
// Where the records of a text file of that format version begin.
constexpr size_t records_offset(uint8_t version) { return version < 2 ? kRecordsOffsetV1 : kRecordsOffsetV2; }
// The same from the file's own bytes; one too short for its version byte is
// read as version 2.
size_t records_offset(std::span<const uint8_t> text_file);
// What stands between the header and the records from version 2 on: a 0x00,
// the scrambled access key and the prologue block.
inline constexpr size_t kTextStartSize = 1 + kKeySize + kPrologueSize;
static_assert(kFileHeaderSize + kTextStartSize == kRecordsOffsetV2);
static_assert(kFileHeaderSize + 1 == kTextKeyOffset && kTextKeyOffset + kKeySize == kPrologueOffset);
std::array<uint8_t, kTextStartSize> encode_text_start(std::span<const uint8_t, kKeySize> scrambled_key,
                                                      std::span<const uint8_t, kPrologueSize> prologue);

// Initial lengths of a new file set, after the header.
inline constexpr size_t kTptInitial = 16;
inline constexpr size_t kTixInitial = 6;
inline constexpr size_t kKeyInitial = 6;
inline constexpr size_t kTkyInitial = 2;
inline constexpr size_t kFtxInitial = 8;
inline constexpr size_t kFkyInitial = 8;

// The marks file of an append, NAME.APM beside the target's text file: on
// the disk from before the append's first byte until its end is settled,
// so that the next run on that textbase can take back what an append that
// died had added. kAppendMarksSize bytes, little-endian: the header of the
// target's text file with the type word kAppendMarksType; the length at the
// start of the run of the text file, .TPT, .TIX, .TKY, .KEY and the
// lost-and-found NAME.LOF, in that order, 8 bytes each, signed (-1: the file
// was not there); and the 32-bit FNV-1a hash of every byte before it.
inline constexpr const char* kAppendMarksExtension = "APM";
inline constexpr uint16_t kAppendMarksType = 0x0241;  // no other file of a textbase carries it
inline constexpr size_t kAppendMarkCount = 6;
namespace append_marks_offsets {
inline constexpr size_t header = 0;
inline constexpr size_t lengths = 18;
inline constexpr size_t check = 66;
}  // namespace append_marks_offsets
inline constexpr size_t kAppendMarksSize = 70;
static_assert(append_marks_offsets::lengths == kFileHeaderSize);
static_assert(append_marks_offsets::lengths + 8 * kAppendMarkCount == append_marks_offsets::check);
static_assert(append_marks_offsets::check + 4 == kAppendMarksSize);

}  // namespace vuk
