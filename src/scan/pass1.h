// Pass 1: finds every text of the input text file and its damage.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vuk {

struct RunState;
struct TempsavedPlan;
struct LinkPlaces;

// How many slots Pass 1 may hand out after last_text_id.
uint16_t id_capacity_after(uint16_t last_text_id);

// Returns, in mode 'r', the tempsaved files it listed (and read): the plan
// the write-back at the end of Pass 3 and the finish take. Notes into links
// (opened here when its room can be had) where the links of the texts it
// walked whole are, so that Pass 3 renumbers them without a walk of its own.
TempsavedPlan run_pass1(RunState& r, LinkPlaces& links);
// Scans the open file from start to its end; true when scanned to the end,
// false when place_text reported that no slot is left. source_flags is 0 for the
// text file, else the kind flag of a tempsaved file (whose texts get offset -1).
bool scan_texts(RunState& r, int handle, int64_t start, uint16_t source_flags);
// As above, reading the file window bytes at a time (at least 1). The texts
// found do not depend on the window. links, when given and open, takes the
// link places of the input text file's texts (source_flags 0).
bool scan_texts(RunState& r, int handle, int64_t start, uint16_t source_flags, size_t window,
                LinkPlaces* links = nullptr);

inline constexpr size_t kScanWindow = 128 * 1024;

}  // namespace vuk
