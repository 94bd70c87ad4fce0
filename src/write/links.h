// Keyword lists and links of a text on its way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vuk {

struct RunState;

// Builds r.renumber_map (65,536 cells, old id to new id) from the IdTable,
// once after Pass 1. The result is that of a walk over the IdTable: the
// running id starts at last_text_id and becomes next_valid_id of itself at
// every cell; the first cell holding an old id gives that id its new id; an
// id no cell holds, and id 0 (the end mark), map to 0.
void build_renumber_map(RunState& r);
// Replaces the two bytes (low byte first) of an old TextId by its new id, or
// 0, through r.renumber_map, which build_renumber_map has built.
void renumber_id(RunState& r, uint8_t* id_bytes);
// Renumbers every link element (0x22, 0x52, 0x54, 0x64) in the embedded
// groups of the body RecordBuffer[0, length). Bytes outside groups, and an
// element that would reach past length, are left alone.
void renumber_links(RunState& r, size_t length);
// Puts marker and its NUL in front of the keywords of the keyword element
// in head (pos: the byte after its 0x1F; head ends at the element's 0xFF).
// When new_key is set and the text is not re-keyed, the marker is
// enciphered with it like the element's other keywords.
void insert_marker(RunState& r, std::vector<uint8_t>& head, size_t pos, const char* marker, bool rekeyed);
// Removes every keyword of the element at pos that equals an earlier one
// byte for byte; the first occurrence stays.
void remove_duplicate_keywords(std::vector<uint8_t>& head, size_t pos);

}  // namespace vuk
