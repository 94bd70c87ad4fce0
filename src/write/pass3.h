// Pass 3: writes every text with its new head and the text pointer file.
#pragma once

#include <cstdint>
#include <span>

#include "format/format.h"
#include "workfile/tempsaved_plan.h"

namespace vuk {

struct RunState;
struct SlotRecords;
struct TempsavedPlan;
struct LinkPlaces;

// The whole pass over w's slot records, whose ids follow last_text_id, each
// id and link renumbered by renumber_map; in mode 'r' it ends with the
// write-back of the tempsaved texts of Pass 1's plan, which notes the files
// it could not read. links: the link places Pass 1 noted (the texts without
// any are walked for their links). Returns the texts it wrote from the slot
// records.
uint16_t run_pass3(RunState& r, const SlotRecords& w, uint16_t last_text_id, std::span<const uint16_t> renumber_map,
                   TempsavedPlan& tempsaved, LinkPlaces links);
// Where to end body (at least n bytes) when it must be at most n bytes long,
// without splitting an embedded group that opens in its last 39 bytes.
// Only body[0, n) is read.
uint16_t cut_point(std::span<const uint8_t> body, uint16_t n);

}  // namespace vuk
