#include "workfile/slot_records.h"

#include <cstring>
#include <vector>

#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
#include "messages/messages.h"

namespace vuk {

namespace {

// Slots whose records are held in r.pending_slots.
size_t pending_count(const RunState& r) { return r.pending_slots.size() / kSlotRecordSize; }
bool is_pending(const RunState& r, uint16_t slot) {
  return slot >= r.pending_first_slot && static_cast<size_t>(slot - r.pending_first_slot) < pending_count(r);
}
int64_t slot_position(uint16_t slot) { return static_cast<int64_t>(slot) * kSlotRecordSize; }

}  // namespace

void hold_slot_records(RunState& r, size_t records) {
  r.pending_slots.clear();
  r.pending_slots.shrink_to_fit();
  r.pending_first_slot = 0;
  r.pending_capacity = 0;
  if (records == 0 || !alloc_allowed(r, AllocSite::write_behind)) return;
  r.pending_capacity = records * kSlotRecordSize;
  r.pending_slots.reserve(r.pending_capacity);
}

void flush_slot_records(RunState& r) {
  if (r.pending_slots.empty()) return;
  // Emptied first: a short write ends the run, and nothing is written twice.
  std::vector<uint8_t> out;
  out.swap(r.pending_slots);
  const uint16_t first = r.pending_first_slot;
  r.pending_first_slot = static_cast<uint16_t>(first + out.size() / kSlotRecordSize);
  write_all_at(r, r.workfile_handle, out.data(), out.size(), slot_position(first));
  out.clear();
  r.pending_slots.swap(out);
}

SlotRecord read_slot_record(RunState& r, uint16_t slot) {
  if (is_pending(r, slot)) {
    return decode_slot(r.pending_slots.data() + (slot - r.pending_first_slot) * kSlotRecordSize);
  }
  uint8_t bytes[kSlotRecordSize] = {};
  // The record was written before: one that cannot be read back whole would
  // merge a copy into an empty slot.
  if (r.files.read_at(r.workfile_handle, bytes, sizeof bytes, slot_position(slot)) != sizeof bytes)
    end_with(r, Problem::kReadFailed);
  return decode_slot(bytes);
}

void write_slot_record(RunState& r, uint16_t slot, const SlotRecord& record) {
  uint8_t bytes[kSlotRecordSize];
  encode_slot(record, bytes);
  if (is_pending(r, slot)) {
    // A later copy of a text whose record is still held: updated in place.
    std::memcpy(r.pending_slots.data() + (slot - r.pending_first_slot) * kSlotRecordSize, bytes, sizeof bytes);
    return;
  }
  // Slots past the held ones have no record in the workfile yet.
  const size_t next = r.pending_first_slot + pending_count(r);
  if (r.pending_capacity != 0 && slot >= next) {
    if (slot != next || r.pending_slots.size() + sizeof bytes > r.pending_capacity) flush_slot_records(r);
    if (r.pending_slots.empty()) r.pending_first_slot = slot;
    r.pending_slots.insert(r.pending_slots.end(), bytes, bytes + sizeof bytes);
    return;
  }
  // A slot already in the workfile (or nothing is held back): written where
  // it lies, without moving what is held.
  write_all_at(r, r.workfile_handle, bytes, sizeof bytes, slot_position(slot));
}

}  // namespace vuk
