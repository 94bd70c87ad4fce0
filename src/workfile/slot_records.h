// The slot records of the workfile: Pass 1 writes them, Passes 2 and 3
// read them back in slot order (workfile/slot_walk.h). Slot s is the 36-byte
// record at 36 × s.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/format.h"

namespace vuk {

struct RunState;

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
