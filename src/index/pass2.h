// Pass 2: the keyword lists of the texts (.TKY) and the text index (.TIX).
#pragma once

#include <cstddef>
#include <cstdint>

#include "console/console.h"
#include "format/format.h"

namespace vuk {

struct RunState;
struct SlotRecords;

// Ids of one keyword list at most (markers included).
inline constexpr size_t kMaxListedKeywords = 4095;

// What Pass 2 counted: the counts of its summary and the texts it indexed.
struct Pass2Counts {
  IndexCounts summary;
  uint16_t texts = 0;
};

// The whole pass over w's slot records, whose ids follow last_text_id.
Pass2Counts run_pass2(RunState& r, const SlotRecords& w, uint16_t last_text_id);
// Builds and writes the keyword list of the text at text_offset in the
// RecordBuffer (whose text bytes end at text_end) and fills its 6-byte
// .TIX entry; a text with nothing to list leaves the entry as it is. The
// purged and damaged texts it marks are counted into counts.
void index_text(RunState& r, IndexCounts& counts, int tky_handle, size_t text_offset, size_t text_end, uint16_t id,
                const TextDescriptor& current, uint8_t* tix_entry);

}  // namespace vuk
