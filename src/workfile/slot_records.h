// The slot records of the workfile: Pass 1 writes them, Passes 2 and 3
// read them back in slot order (workfile/slot_walk.h). Slot s is the 36-byte
// record at 36 × s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/format.h"

namespace vuk {

struct Io;
class FileLayer;

// The workfile and the records Pass 1 holds back from it. The run sequence
// owns it from the workfile's creation to its removal before the finish and
// hands it to each pass.
struct SlotRecords {
  int handle = -1;
  bool created = false;  // by this run, which therefore removes it
  // Slot records of Pass 1 not yet in the workfile: those of the slots from
  // pending_first_slot on, in slot order, up to pending_capacity bytes (0:
  // every record is written at once).
  std::vector<uint8_t> pending;
  uint16_t pending_first_slot = 0;
  size_t pending_capacity = 0;
};

// The record of slot s (36 × s in the workfile, or still held); a record
// not yet written reads as zero.
SlotRecord read_slot_record(Io& r, const SlotRecords& w, uint16_t slot);
// Records of consecutive new slots are held and written together, up to
// the number hold_slot_records allowed; a record of a held slot is updated
// where it is held, one of a slot already written is written in place.
void write_slot_record(Io& r, SlotRecords& w, uint16_t slot, const SlotRecord& record);
// Lets write_slot_record hold up to `records` records (none when the
// buffer may not be allocated); drops anything held.
void hold_slot_records(Io& r, SlotRecords& w, size_t records);
// Writes the held records to the workfile; Pass 1 calls it at its end,
// before anything reads the workfile from the disk.
void flush_slot_records(Io& r, SlotRecords& w);
// Closes the workfile and, when this run created it, removes the file at
// path; nothing held is written.
void drop_workfile(FileLayer& files, SlotRecords& w, const std::string& path);

}  // namespace vuk
