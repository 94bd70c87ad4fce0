// Text repair: every text on its way out is split, re-keyed, repaired or
// dropped, given its new head code, id, links and markers, and trimmed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "format/format.h"

namespace vuk {

struct RunState;

// On entry the RecordBuffer holds the text from its opener, d.length + 1
// bytes (the caller stores a 0x00 as the last byte when the text ended at the
// end of its file). Returns the rebuilt head, from its opener through its
// closing 0xFF and nothing after (size() is the head's length; it holds
// exactly one id element, at byte 1), or nothing when the version is
// dropped. On return the RecordBuffer starts with the body, d.length is its
// length, and the bytes after it may be written (kRecordBufferSlack).
// half: 0 current version, 1 previous version. new_id 0: renumber the text's own id.
std::optional<std::vector<uint8_t>> rebuild_text(RunState& r, TextDescriptor& d, int half, uint16_t new_id);

// Moves the head's last id element to byte 1 (the elements before it follow
// unchanged) and removes every other id element. head: opener through its
// first 0xFF. Returns false when the head holds no id element.
bool normalize_head_ids(std::vector<uint8_t>& head);
// head: opener through its first 0xFF. Cleans it in place and cuts it back
// to its new closer; returns true when it can be used.
bool check_head(std::vector<uint8_t>& head);
// Makes the body (RecordBuffer[0, d.length)) well formed in place; on return
// d.length excludes the 0x00 stored at RecordBuffer[d.length].
void repair_body(RunState& r, TextDescriptor& d);
// Repairs the group opening at s, in place, within RecordBuffer[0, d.length);
// returns the position at which the forward scan of repair_body continues.
size_t repair_group(RunState& r, size_t s, TextDescriptor& d);

}  // namespace vuk
