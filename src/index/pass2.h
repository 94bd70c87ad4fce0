// Pass 2: the keyword lists of the texts (.TKY) and the text index (.TIX).
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/format.h"

namespace vuk {

struct RunState;

void run_pass2(RunState& r);
// Builds and writes the keyword list of the text at text_offset in the
// RecordBuffer (whose text bytes end at text_end) and fills its entry.
void index_text(RunState& r, int tky_handle, size_t text_offset, size_t text_end, uint16_t id,
                const TextDescriptor& current, uint8_t* tix_entry);
// 1 when keyword equals a keyword of the element from pos up to its 0xFF
// (the element's bytes end at end); else 0.
int keyword_in_element(const unsigned char* keyword, const uint8_t* data, size_t pos, size_t end);

}  // namespace vuk
