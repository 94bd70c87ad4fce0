#include "scan/slots.h"

#include "console/console.h"
#include "console/messages.h"
#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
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

SlotRecord read_slot_record(RunState& r, uint16_t slot) {
  uint8_t bytes[kSlotRecordSize] = {};
  r.files.seek(r.workfile_handle, static_cast<int64_t>(slot) * kSlotRecordSize, kSeekSet);
  r.files.read(r.workfile_handle, bytes, sizeof bytes);
  return decode_slot(bytes);
}

void write_slot_record(RunState& r, uint16_t slot, const SlotRecord& record) {
  uint8_t bytes[kSlotRecordSize];
  encode_slot(record, bytes);
  if (r.files.seek(r.workfile_handle, static_cast<int64_t>(slot) * kSlotRecordSize, kSeekSet) < 0) {
    fail_disk_write(r);
  }
  write_all(r, r.workfile_handle, bytes, sizeof bytes);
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

int place_text(RunState& r, TextDescriptor d, uint16_t id) { return place_text(r, d, id, d.length); }

int place_text(RunState& r, TextDescriptor d, uint16_t x, uint32_t measured_length) {
  if (!is_valid_id(x) || x > kHighestAcceptedId) x = kNoUsableId;

  if (measured_length > kMaxMeasuredLength) {
    d.length = kMaxMeasuredLength;
    d.flags |= kFlagDamaged;
  } else {
    d.length = static_cast<uint16_t>(measured_length);
  }

  if (has(d, kFlagDamaged)) {
    ++r.damaged_count;
    if (has(d, kFlagTool) || r.params.repair_damaged == 0) return 1;
  }
  if (x == 0) return 1;

  uint16_t date = d.date();
  if (has(d, kFlagPreviousVersion) && date <= r.params.alt_cutoff_date) return 1;
  if (has(d, kFlagPurged) && date <= r.params.purged_cutoff_date) return 1;

  r.space_estimate += d.length;

  uint16_t s = find_slot(r, x);
  // A slot at or past id_capacity is never one already taken: its cell lies
  // beyond the table (with the IdMap, once every slot is taken).
  if (s < r.id_capacity && r.id_table[s] != 0) {
    if (from_tempsaved(d)) return 1;
    SlotRecord rec = read_slot_record(r, s);
    if (prefers(d, rec.current)) {
      r.space_estimate -= rec.previous.length;
      rec.previous = rec.current;
      rec.current = d;
    } else if (prefers(d, rec.previous)) {
      r.space_estimate -= rec.previous.length;
      rec.previous = d;
    } else {
      return 1;
    }
    write_slot_record(r, s, rec);
    return 1;
  }

  if (s >= r.id_capacity) {
    notice(r, Problem::kTooManyTexts);
    return 0;
  }
  r.id_table[s] = x;
  if (r.id_map_present && x != kNoUsableId) r.id_map[x] = s;
  ++r.text_count;
  show_progress_count(r, r.text_count);
  if (has(d, kFlagTool)) ++r.tool_count;
  if (from_tempsaved(d)) return 1;
  write_slot_record(r, s, SlotRecord{d, TextDescriptor{}});
  return 1;
}

}  // namespace vuk
