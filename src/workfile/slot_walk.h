// The walk of Passes 2 and 3 over the slot records of the workfile: slot k
// becomes the k-th valid TextId after last_text_id, and each workfile chunk
// ends with one write of the index entries of its ids.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/format.h"

namespace vuk {

struct Io;
struct SlotRecords;

// What a pass does with the records it is given.
class SlotPass {
 public:
  virtual ~SlotPass() = default;
  // One record with its new id. entry: the id's staged index entry,
  // entry_size zero bytes for the pass to fill.
  virtual void take(const SlotRecord& record, uint16_t id, uint8_t* entry) = 0;
  // Writes what the pass holds back: called before the entries of a chunk
  // go out (so that no entry leads to bytes not yet written) and before Esc
  // ends the run.
  virtual void flush() = 0;
};

// Reads w's workfile from its start, kWorkfileChunkRecords records at a
// time, and for every record polls Esc (which ends the run, after
// pass.flush()), hands out the next valid id and calls pass.take. After each
// chunk it calls pass.flush() and appends the entries of ids first to the
// last one given, entry_size bytes each, to entries_handle; ids passed over
// keep zero entries. Returns the last id given (last_text_id when the
// workfile is empty).
//
// The ids of one chunk never span more than kStagingEntries, since Pass 1
// admits no more texts than there are valid ids; a workfile whose records
// would run past that is not one this run wrote, and the run ends with the
// file system notice before the entries of that chunk are written.
uint16_t walk_slot_records(Io& r, const SlotRecords& w, uint16_t last_text_id, SlotPass& pass, int entries_handle,
                           size_t entry_size);

}  // namespace vuk
