#include "scan/slots.h"

#include <cstring>
#include <vector>

#include "console/console.h"
#include "console/messages.h"
#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
#include "files/lost_found.h"
#include "text/text.h"

namespace vuk {

namespace {

constexpr uint16_t kNoUsableId = 0xFFFF;
constexpr uint16_t kNoSlot = 0xFFFF;

bool has(const TextDescriptor& d, uint16_t flag) { return (d.flags & flag) != 0; }
bool from_tempsaved(const TextDescriptor& d) {
  return has(d, kFlagFromDollarFile) || has(d, kFlagFromUnderscoreFile);
}

// The slot of id x: one already given to x, or the next free one.
uint16_t find_slot(RunState& r, uint16_t x) {
  if (r.id_map_present) {
    uint16_t s = x == kNoUsableId ? kNoSlot : r.id_map[x];
    if (s == kNoSlot) {
      s = r.next_free_slot;
      // Past id_capacity nothing is stored; stopping there keeps the count from wrapping.
      if (r.next_free_slot <= r.id_capacity) ++r.next_free_slot;
    }
    return s;
  }
  // The table always ends with a 0 cell, so the search stops at id_capacity at the latest.
  uint16_t s = 0;
  while (s < r.id_table.size() && r.id_table[s] != 0 && (x == kNoUsableId || r.id_table[s] != x)) ++s;
  return s;
}

}  // namespace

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

bool prefers(const TextDescriptor& c, const TextDescriptor& h) {
  if (has(c, kFlagPurged)) {
    if (!has(h, kFlagPurged)) return false;
  } else if (has(h, kFlagPurged)) {
    return true;
  }
  if (has(c, kFlagPreviousVersion)) {
    // A previous version is kept in an empty previous half.
    if (!has(h, kFlagPreviousVersion)) return h.empty();
  } else if (has(h, kFlagPreviousVersion)) {
    return true;
  }
  return c.stamp > h.stamp;
}

bool place_text(RunState& r, TextDescriptor d, uint16_t id) { return place_text(r, d, id, d.length); }

bool place_text(RunState& r, TextDescriptor d, uint16_t x, uint32_t measured_length) {
  const uint16_t old_id = x;
  if (!is_valid_id(x) || x > kHighestAcceptedId) x = kNoUsableId;

  // What leaves out a text of the input text file; a tempsaved text's
  // file is judged again by the restore, which keeps what it leaves out.
  auto lose = [&](LostWhy why, int64_t at, int64_t length) {
    if (!from_tempsaved(d)) note_lost(r, why, lost_source(r, r.input_text_path), at, length, old_id);
  };
  // A text held at 32,767 bytes goes to the lost-and-found whole as well.
  const bool cut = measured_length > kMaxMeasuredLength;
  auto keep_whole_if_cut = [&] {
    if (cut) lose(LostWhy::too_long, r.met_at, measured_length);
  };
  if (cut) {
    d.length = kMaxMeasuredLength;
    d.flags |= kFlagDamaged;
    if (r.observer) r.observer->damage(DamageKind::too_long, r.met_at + kMaxMeasuredLength, true);
  } else {
    d.length = static_cast<uint16_t>(measured_length);
  }
  auto note = [&](Placement p, uint16_t slot = 0, const SlotRecord* held = nullptr) {
    if (r.observer) r.observer->text_met(r.met_at, d, old_id, measured_length, p, slot, held);
  };

  if (has(d, kFlagDamaged)) {
    ++r.damaged_count;
    if (has(d, kFlagTool)) {
      note(Placement::damaged_tool);
      lose(LostWhy::damaged_tool, r.met_at, measured_length);
      return true;
    }
    if (r.params.repair_damaged == 0) {
      note(Placement::damaged_repair_off);
      lose(LostWhy::damaged_repair_off, r.met_at, measured_length);
      return true;
    }
  }
  if (x == 0) {
    note(Placement::no_id);
    lose(LostWhy::no_id, r.met_at, measured_length);
    return true;
  }

  uint16_t date = d.date();
  if (has(d, kFlagPreviousVersion) && date <= r.params.alt_cutoff_date) {
    note(Placement::previous_cutoff);
    return true;
  }
  if (has(d, kFlagPurged) && date <= r.params.purged_cutoff_date) {
    note(Placement::purged_cutoff);
    return true;
  }

  r.space_estimate += d.length;

  uint16_t s = find_slot(r, x);
  // A slot at or past id_capacity is never one already taken: its cell lies
  // beyond the table (with the IdMap, once every slot is taken).
  if (s < r.id_capacity && r.id_table[s] != 0) {
    if (from_tempsaved(d)) {
      note(Placement::tempsaved, s);
      return true;
    }
    SlotRecord rec = read_slot_record(r, s);
    const SlotRecord held = rec;
    const bool displaces_previous = !rec.previous.empty();
    if (prefers(d, rec.current)) {
      r.space_estimate -= rec.previous.length;
      rec.previous = rec.current;
      rec.current = d;
      note(Placement::became_current, s, &held);
      keep_whole_if_cut();
      if (displaces_previous) lose(LostWhy::set_aside, held.previous.offset, held.previous.length);
    } else if (prefers(d, rec.previous)) {
      r.space_estimate -= rec.previous.length;
      rec.previous = d;
      note(Placement::became_previous, s, &held);
      keep_whole_if_cut();
      if (displaces_previous) lose(LostWhy::set_aside, held.previous.offset, held.previous.length);
    } else {
      note(Placement::older_copy, s, &held);
      lose(LostWhy::older_copy, r.met_at, measured_length);
      return true;
    }
    write_slot_record(r, s, rec);
    return true;
  }

  if (s >= r.id_capacity) {
    note(Placement::no_slot);
    // The scan ends here: this text and every byte after it.
    lose(LostWhy::no_slot, r.met_at, -1);
    notice(r, Problem::kTooManyTexts);
    return false;
  }
  r.id_table[s] = x;
  if (r.id_map_present && x != kNoUsableId) r.id_map[x] = s;
  ++r.text_count;
  show_progress_count(r, r.text_count);
  if (has(d, kFlagTool)) ++r.tool_count;
  note(from_tempsaved(d) ? Placement::tempsaved : Placement::new_slot, s);
  if (from_tempsaved(d)) return true;
  keep_whole_if_cut();
  write_slot_record(r, s, SlotRecord{d, TextDescriptor{}});
  return true;
}

}  // namespace vuk
