/*
 * Turns stored slot records into index entries, chunk by chunk, through two reused buffers: one
 * for the records read, one for the entries staged. The running id carries over between chunks, so
 * each write continues where the last ended. Only the workfile is read, so records still in
 * w.pending would be missed.
 */
#include "workfile/slot_walk.h"

#include <algorithm>
#include <vector>

#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
#include "messages/messages.h"
#include "text/text.h"
#include "workfile/slot_records.h"

namespace vuk {

uint16_t walk_slot_records(Io& r, const SlotRecords& w, uint16_t last_text_id, SlotPass& pass, int entries_handle,
                           size_t entry_size) {
  if (!alloc_allowed(r, AllocSite::workfile_chunk)) fail_no_memory(r);
  std::vector<uint8_t> chunk(kWorkfileChunkSize);
  if (!alloc_allowed(r, AllocSite::staging)) fail_no_memory(r);
  std::vector<uint8_t> staging(kStagingEntries * entry_size);

  uint16_t id = last_text_id;
  if (r.files.seek(w.handle, 0, kSeekSet) != 0) end_with(r, Problem::kReadFailed);
  for (;;) {
    const size_t got = r.files.read(w.handle, chunk.data(), chunk.size());
    if (r.files.last_read_failed) end_with(r, Problem::kReadFailed);
    if (got == 0) break;
    std::fill(staging.begin(), staging.end(), 0);
    // May itself be an invalid id: after 0x00FD it is 0x00FE, the next id given is 0x0100 at index
    // 2, and entries 0 and 1 stay zero.
    const uint16_t first = static_cast<uint16_t>(id + 1);
    const size_t records = got / kSlotRecordSize;
    for (size_t k = 0; k < records; ++k) {
      if (r.platform.poll_escape()) {
        pass.flush();
        end_run(r, RunOutcome::escaped);
      }
      id = next_valid_id(id);
      // The distance wraps with the 16-bit ids, so an id past the highest
      // one lands far outside the staging area too.
      const size_t index = static_cast<uint16_t>(id - first);
      if (index >= kStagingEntries) end_with(r, Problem::kFileSystemError);
      pass.take(decode_slot(chunk.data() + k * kSlotRecordSize), id, staging.data() + index * entry_size);
    }
    // Without a whole record in the chunk, id is still first - 1 and this wraps to 0.
    const size_t entries = static_cast<uint16_t>(id - first + 1);
    pass.flush();
    if (entries != 0) write_all(r, entries_handle, staging.data(), entries * entry_size);
  }
  return id;
}

}  // namespace vuk
