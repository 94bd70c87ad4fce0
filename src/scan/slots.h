// Text slot records: admission of each text Pass 1 finds, slot assignment,
// the merging of copies, the counters and the space estimate.
#pragma once

#include <cstdint>

#include "format/format.h"

namespace vuk {

struct RunState;

// Admits the text d with old id `id`, whose measured length (in full, before
// the cap at 0x7FFF) is measured_length; d.length is not read. Returns true to
// go on, false when every slot is taken and the text found no place.
bool place_text(RunState& r, TextDescriptor d, uint16_t id, uint32_t measured_length);
// As above with d.length as the measured length.
bool place_text(RunState& r, TextDescriptor d, uint16_t id);
// True when candidate is the better version of the two. An empty held half
// (all zero) stands for a current version with stamp 0, which a previous
// version also fills.
bool prefers(const TextDescriptor& candidate, const TextDescriptor& held);

// The record of slot s (36 × s in the workfile, or still held); a record
// not yet written reads as zero.
SlotRecord read_slot_record(RunState& r, uint16_t slot);
// Records of consecutive new slots are held and written together, up to
// the number hold_slot_records allowed; a record of a held slot is updated
// where it is held, one of a slot already written is written in place.
void write_slot_record(RunState& r, uint16_t slot, const SlotRecord& record);
// Lets write_slot_record hold up to `records` records (none when the
// buffer may not be allocated); drops anything held.
void hold_slot_records(RunState& r, size_t records);
// Writes the held records to the workfile; Pass 1 calls it at its end,
// before anything reads the workfile from the disk.
void flush_slot_records(RunState& r);

}  // namespace vuk
