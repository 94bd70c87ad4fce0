// Keyword lists and links of a text on its way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "files/access_key.h"
#include "observer/observer.h"

namespace vuk {

struct RunState;

// The renumbering map (65,536 cells, old id to new id) of an IdTable: the
// result of a walk over its cells, in which the running id starts at
// last_text_id and becomes next_valid_id of itself at every cell; the first
// cell holding an old id gives that id its new id; an id no cell holds, and
// id 0 (the end mark), map to 0. The walk ends at the first 0 cell.
std::vector<uint16_t> renumber_map_of(std::span<const uint16_t> id_table, uint16_t last_text_id);
// Replaces the two bytes (low byte first) of an old TextId by its new id
// in map, or 0 (also when map does not reach the id).
void renumber_id(std::span<const uint16_t> map, uint8_t* id_bytes);
// Renumbers every link element (0x22, 0x52, 0x54, 0x64) in the embedded
// groups of body, up to its first 0x00. Bytes outside groups, and an element
// that would reach past the body, are left alone.
// tally, when given, counts the links renumbered and those that became 0.
void renumber_links(std::span<uint8_t> body, std::span<const uint16_t> map, RepairTally* tally = nullptr);
// Renumbers the `count` links whose places `gaps` holds, as LinkPlaces
// keeps them (offsets from the text's opener of their id bytes);
// body_start: the offset from the opener of the first byte of body. False,
// with body unchanged, when a place does not lie within body: the caller
// then walks the body with renumber_links. tally as there.
bool renumber_links_at(std::span<uint8_t> body, size_t body_start, std::span<const uint8_t> gaps, uint32_t count,
                       std::span<const uint16_t> map, RepairTally* tally = nullptr);
// Puts marker and its NUL in front of the keywords of the keyword element
// in head (pos: the byte after its 0x1F; head ends at the element's 0xFF).
// When new_key is set and the text is not re-keyed, the marker is
// enciphered with it like the element's other keywords.
void insert_marker(const AccessKey& new_key, std::vector<uint8_t>& head, size_t pos, const char* marker,
                   bool rekeyed);
// Removes every keyword of the element at pos that equals an earlier one
// byte for byte; the first occurrence stays.
void remove_duplicate_keywords(std::vector<uint8_t>& head, size_t pos);

}  // namespace vuk
