#include "workfile/slot_records.h"

#include <cstring>
#include <vector>

#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
#include "messages/messages.h"

namespace vuk {

namespace {

// Slots whose records are held in w.pending.
size_t pending_count(const SlotRecords& w) { return w.pending.size() / kSlotRecordSize; }
bool is_pending(const SlotRecords& w, uint16_t slot) {
  return slot >= w.pending_first_slot && static_cast<size_t>(slot - w.pending_first_slot) < pending_count(w);
}
int64_t slot_position(uint16_t slot) { return static_cast<int64_t>(slot) * kSlotRecordSize; }

}  // namespace

void hold_slot_records(Io& r, SlotRecords& w, size_t records) {
  w.pending.clear();
  w.pending.shrink_to_fit();
  w.pending_first_slot = 0;
  w.pending_capacity = 0;
  if (records == 0 || !alloc_allowed(r, AllocSite::write_behind)) return;
  w.pending_capacity = records * kSlotRecordSize;
  w.pending.reserve(w.pending_capacity);
}

void flush_slot_records(Io& r, SlotRecords& w) {
  if (w.pending.empty()) return;
  // Emptied first: a short write ends the run, and nothing is written twice.
  std::vector<uint8_t> out;
  out.swap(w.pending);
  const uint16_t first = w.pending_first_slot;
  w.pending_first_slot = static_cast<uint16_t>(first + out.size() / kSlotRecordSize);
  write_all_at(r, w.handle, out.data(), out.size(), slot_position(first));
  out.clear();
  w.pending.swap(out);
}

SlotRecord read_slot_record(Io& r, const SlotRecords& w, uint16_t slot) {
  if (is_pending(w, slot)) {
    return decode_slot(w.pending.data() + (slot - w.pending_first_slot) * kSlotRecordSize);
  }
  uint8_t bytes[kSlotRecordSize] = {};
  // The record was written before: one that cannot be read back whole would
  // merge a copy into an empty slot.
  if (r.files.read_at(w.handle, bytes, sizeof bytes, slot_position(slot)) != sizeof bytes)
    end_with(r, Problem::kReadFailed);
  return decode_slot(bytes);
}

void write_slot_record(Io& r, SlotRecords& w, uint16_t slot, const SlotRecord& record) {
  uint8_t bytes[kSlotRecordSize];
  encode_slot(record, bytes);
  if (is_pending(w, slot)) {
    // A later copy of a text whose record is still held: updated in place.
    std::memcpy(w.pending.data() + (slot - w.pending_first_slot) * kSlotRecordSize, bytes, sizeof bytes);
    return;
  }
  // Slots past the held ones have no record in the workfile yet.
  const size_t next = w.pending_first_slot + pending_count(w);
  if (w.pending_capacity != 0 && slot >= next) {
    if (slot != next || w.pending.size() + sizeof bytes > w.pending_capacity) flush_slot_records(r, w);
    if (w.pending.empty()) w.pending_first_slot = slot;
    w.pending.insert(w.pending.end(), bytes, bytes + sizeof bytes);
    return;
  }
  // A slot already in the workfile (or nothing is held back): written where
  // it lies, without moving what is held.
  write_all_at(r, w.handle, bytes, sizeof bytes, slot_position(slot));
}

void drop_workfile(FileLayer& files, SlotRecords& w, const std::string& path) {
  if (w.handle >= 0) {
    files.close(w.handle);
    w.handle = -1;
  }
  // A run that never made the workfile leaves a file of that name alone: it
  // may be another run's.
  if (w.created) files.remove(path);
  w.created = false;
}

}  // namespace vuk
