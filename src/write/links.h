// Keyword lists and links of a text on its way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vuk {

struct RunState;

// Builds r.renumber_map from the IdTable (after Pass 1, and again after the
// tempsaved scan): the first slot holding an old id gives its new id.
void build_renumber_map(RunState& r);
// Replaces the two bytes (low byte first) of an old TextId by its new id, or 0.
void renumber_id(RunState& r, uint8_t* id_bytes);
// Renumbers every link element in the embedded groups of the body
// RecordBuffer[0, length).
void renumber_links(RunState& r, size_t length);
// Puts marker and its NUL in front of the keyword element's keywords in
// head (pos: the byte after the 0x1F).
void insert_marker(RunState& r, std::vector<uint8_t>& head, size_t pos, const char* marker, bool rekeyed);
// Removes every keyword equal to an earlier one of the element at pos.
void remove_duplicate_keywords(std::vector<uint8_t>& head, size_t pos);

}  // namespace vuk
