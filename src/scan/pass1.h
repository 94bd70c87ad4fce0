// Pass 1: finds every text of the input text file and its damage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "console/console.h"
#include "context/state.h"
#include "files/header.h"
#include "format/format.h"
#include "workfile/link_places.h"
#include "workfile/tempsaved_plan.h"

namespace vuk {

struct SlotRecords;

// What Pass 1 finds, which the run sequence holds and hands on: the counts
// of the texts it placed, the slot table, what it read of the input text
// file besides its texts, the tempsaved plan and the link places.
struct ScanResult {
  // The new ids follow it: 0 in mode 'r', else the last id of the target's
  // .TPT. Set before the scan; Pass 1 does not change it.
  uint16_t last_text_id = 0;

  uint16_t text_count = 0;
  uint16_t tool_count = 0;
  uint16_t damaged_count = 0;
  // Bytes the texts placed take in the new text file.
  uint32_t space_estimate = 0;

  // The input text file's header, against which the tempsaved files are
  // checked, and its prologue block (zero in a file of the first format).
  InputHeader input;
  std::array<uint8_t, kPrologueSize> prologue_block{};

  uint16_t id_capacity = 0;
  uint16_t next_free_slot = 0;
  std::vector<uint16_t> id_table;  // old TextId per slot, ends at its first 0 cell
  std::vector<uint16_t> id_map;    // slot per old TextId during Pass 1; empty when absent
  bool id_map_present = false;

  // Mode 'r': the tempsaved files it listed (and read), which the write-back
  // at the end of Pass 3 and the finish take.
  TempsavedPlan tempsaved;
  // Where the links of the texts it walked whole are, so that Pass 3
  // renumbers them without a walk of its own.
  LinkPlaces links;

  // The counts of its summary.
  ScanCounts counts() const { return {text_count, tool_count, damaged_count}; }
};

// How many slots Pass 1 may hand out after last_text_id.
uint16_t id_capacity_after(uint16_t last_text_id);

// The slot table of a scan whose new ids follow found.last_text_id, every
// slot free, with the IdMap when its room can be had; an IdTable that
// cannot be had ends the run with the memory notice.
void open_slot_table(Io& r, ScanResult& found);
// The whole pass into found, whose last_text_id the caller sets (found is
// otherwise as a ScanResult starts), its slot records written into w's
// workfile. The link places are noted when their room can be had. A run
// that ends inside the pass leaves in found what it had found.
void run_pass1(RunState& r, SlotRecords& w, ScanResult& found);
// Scans the open file from start to its end; true when scanned to the end,
// false when place_text reported that no slot is left. source_flags is 0 for the
// text file, else the kind flag of a tempsaved file (whose texts get offset -1).
// found: the counts and the slot table it adds to, w: where the slot records go.
bool scan_texts(RunState& r, ScanResult& found, SlotRecords& w, int handle, int64_t start, uint16_t source_flags);
// As above, reading the file window bytes at a time (at least 1). The texts
// found do not depend on the window. links, when given and open, takes the
// link places of the input text file's texts (source_flags 0).
bool scan_texts(RunState& r, ScanResult& found, SlotRecords& w, int handle, int64_t start, uint16_t source_flags,
                size_t window, LinkPlaces* links = nullptr);

inline constexpr size_t kScanWindow = 256 * 1024;

}  // namespace vuk
