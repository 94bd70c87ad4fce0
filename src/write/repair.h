// Text repair: every text on its way out is split, re-keyed, repaired or
// dropped, given its new head code, id, links and markers, and trimmed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "files/format.h"

namespace vuk {

struct RunState;

// On entry the RecordBuffer holds the text from its opener, d.length + 1
// bytes (the caller stores a 0x00 as the last byte when the text ended at the
// end of its file). Returns the rebuilt head (opener through its first 0xFF,
// with room after it for markers), or nothing when the version is dropped. On
// return the RecordBuffer starts with the body and d.length is its length.
// half: 0 current version, 1 previous version. new_id 0: renumber the text's own id.
std::optional<std::vector<uint8_t>> rebuild_text(RunState& r, TextDescriptor& d, int half, uint16_t new_id);

// head: the head bytes, head[0] the opener; the head's closer lies at or
// before end - 1. Returns true when the head, cleaned in place, can be used.
bool check_head(std::vector<uint8_t>& head);
// Makes the body (RecordBuffer[0, d.length)) well formed in place.
void repair_body(RunState& r, TextDescriptor& d);
// Repairs the group opening at s; returns where the forward scan continues.
size_t repair_group(RunState& r, size_t s, TextDescriptor& d);

}  // namespace vuk
