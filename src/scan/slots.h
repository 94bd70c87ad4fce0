// Text slot records: admission of each text Pass 1 finds, slot assignment,
// the merging of copies, the counters and the space estimate.
#pragma once

#include <cstdint>

#include "format/format.h"

namespace vuk {

struct RunState;

// Admits the text d with old id `id`, whose measured length (in full, before
// the cap at 0x7FFF) is measured_length; d.length is not read. Returns 1 to
// go on, 0 when every slot is taken and the text found no place.
int place_text(RunState& r, TextDescriptor d, uint16_t id, uint32_t measured_length);
// As above with d.length as the measured length.
int place_text(RunState& r, TextDescriptor d, uint16_t id);
// True when candidate is the better version of the two. An empty held half
// (all zero) stands for a current version with stamp 0, which a previous
// version also fills.
bool prefers(const TextDescriptor& candidate, const TextDescriptor& held);

// The record of slot s in the workfile (36 × s); a record not yet written reads as zero.
SlotRecord read_slot_record(RunState& r, uint16_t slot);
void write_slot_record(RunState& r, uint16_t slot, const SlotRecord& record);

}  // namespace vuk
