#include "scan/slots.h"

#include "console/console.h"
#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
#include "files/lost_found.h"
#include "messages/messages.h"
#include "scan/pass1.h"
#include "text/text.h"
#include "workfile/slot_records.h"

namespace vuk {

namespace {

constexpr uint16_t kNoUsableId = 0xFFFF;
constexpr uint16_t kNoSlot = 0xFFFF;

bool has(const TextDescriptor& d, uint16_t flag) { return (d.flags & flag) != 0; }
bool from_tempsaved(const TextDescriptor& d) {
  return has(d, kFlagFromDollarFile) || has(d, kFlagFromUnderscoreFile);
}

// The slot of id x: one already given to x, or the next free one.
uint16_t find_slot(ScanResult& found, uint16_t x) {
  if (found.id_map_present) {
    uint16_t s = x == kNoUsableId ? kNoSlot : found.id_map[x];
    if (s == kNoSlot) {
      s = found.next_free_slot;
      // Past id_capacity nothing is stored; stopping there keeps the count from wrapping.
      if (found.next_free_slot <= found.id_capacity) ++found.next_free_slot;
    }
    return s;
  }
  // The table always ends with a 0 cell, so the search stops at id_capacity at the latest.
  uint16_t s = 0;
  while (s < found.id_table.size() && found.id_table[s] != 0 && (x == kNoUsableId || found.id_table[s] != x)) ++s;
  return s;
}

}  // namespace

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

bool place_text(RunState& r, ScanResult& found, SlotRecords& w, TextDescriptor d, uint16_t id) {
  return place_text(r, found, w, d, id, d.length, d.offset);
}

bool place_text(RunState& r, ScanResult& found, SlotRecords& w, TextDescriptor d, uint16_t x, uint32_t measured_length,
                int64_t at) {
  const uint16_t old_id = x;
  if (!is_valid_id(x) || x > kHighestAcceptedId) x = kNoUsableId;

  // What leaves out a text of the input text file; a tempsaved text's
  // file is judged again by the restore, which keeps what it leaves out.
  auto lose = [&](LostWhy why, int64_t at, int64_t length) {
    if (!from_tempsaved(d)) note_lost(r, why, lost_source(r, r.config().input_text_path), at, length, old_id);
  };
  // A text held at 32,767 bytes goes to the lost-and-found whole as well.
  const bool cut = measured_length > kMaxMeasuredLength;
  auto keep_whole_if_cut = [&] {
    if (cut) lose(LostWhy::too_long, at, measured_length);
  };
  if (cut) {
    d.length = kMaxMeasuredLength;
    d.flags |= kFlagDamaged;
    if (r.observer) r.observer->damage(DamageKind::too_long, at + kMaxMeasuredLength, true);
  } else {
    d.length = static_cast<uint16_t>(measured_length);
  }
  auto note = [&](Placement p, uint16_t slot = 0, const SlotRecord* held = nullptr) {
    if (r.observer) r.observer->text_met(at, d, old_id, measured_length, p, slot, held);
  };

  if (has(d, kFlagDamaged)) {
    ++found.damaged_count;
    if (has(d, kFlagTool)) {
      note(Placement::damaged_tool);
      lose(LostWhy::damaged_tool, at, measured_length);
      return true;
    }
    if (r.config().params.repair_damaged == 0) {
      note(Placement::damaged_repair_off);
      lose(LostWhy::damaged_repair_off, at, measured_length);
      return true;
    }
  }
  if (x == 0) {
    note(Placement::no_id);
    lose(LostWhy::no_id, at, measured_length);
    return true;
  }

  uint16_t date = d.date();
  if (has(d, kFlagPreviousVersion) && date <= r.config().params.alt_cutoff_date) {
    note(Placement::previous_cutoff);
    return true;
  }
  if (has(d, kFlagPurged) && date <= r.config().params.purged_cutoff_date) {
    note(Placement::purged_cutoff);
    return true;
  }

  found.space_estimate += d.length;

  uint16_t s = find_slot(found, x);
  // A slot at or past id_capacity is never one already taken: its cell lies
  // beyond the table (with the IdMap, once every slot is taken).
  if (s < found.id_capacity && found.id_table[s] != 0) {
    if (from_tempsaved(d)) {
      note(Placement::tempsaved, s);
      return true;
    }
    SlotRecord rec = read_slot_record(r, w, s);
    const SlotRecord held = rec;
    const bool displaces_previous = !rec.previous.empty();
    if (prefers(d, rec.current)) {
      found.space_estimate -= rec.previous.length;
      rec.previous = rec.current;
      rec.current = d;
      note(Placement::became_current, s, &held);
      keep_whole_if_cut();
      if (displaces_previous) lose(LostWhy::set_aside, held.previous.offset, held.previous.length);
    } else if (prefers(d, rec.previous)) {
      found.space_estimate -= rec.previous.length;
      rec.previous = d;
      note(Placement::became_previous, s, &held);
      keep_whole_if_cut();
      if (displaces_previous) lose(LostWhy::set_aside, held.previous.offset, held.previous.length);
    } else {
      note(Placement::older_copy, s, &held);
      lose(LostWhy::older_copy, at, measured_length);
      return true;
    }
    write_slot_record(r, w, s, rec);
    return true;
  }

  if (s >= found.id_capacity) {
    note(Placement::no_slot);
    // The scan ends here: this text and every byte after it.
    lose(LostWhy::no_slot, at, -1);
    notice(r, Problem::kTooManyTexts);
    return false;
  }
  found.id_table[s] = x;
  if (found.id_map_present && x != kNoUsableId) found.id_map[x] = s;
  ++found.text_count;
  show_progress_count(r, found.text_count);
  if (has(d, kFlagTool)) ++found.tool_count;
  note(from_tempsaved(d) ? Placement::tempsaved : Placement::new_slot, s);
  if (from_tempsaved(d)) return true;
  keep_whole_if_cut();
  write_slot_record(r, w, s, SlotRecord{d, TextDescriptor{}});
  return true;
}

}  // namespace vuk
