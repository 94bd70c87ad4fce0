// The placing of each text Pass 1 finds: admission, slot assignment, the
// merging of copies into slot records (kept in the workfile,
// workfile/slot_records.h), the counters and the space estimate.
#pragma once

#include <cstdint>

#include "format/format.h"

namespace vuk {

struct RunState;
struct ScanResult;
struct SlotRecords;

// Admits, into found's slot table and counts and w's slot records, the text
// d with old id `id`, whose opener stands at file position
// `at` of the file being scanned and whose measured length (in full, before
// the cap at 0x7FFF) is measured_length; d.length is not read. Returns true to
// go on, false when every slot is taken and the text found no place.
bool place_text(RunState& r, ScanResult& found, SlotRecords& w, TextDescriptor d, uint16_t id, uint32_t measured_length,
                int64_t at);
// As above with d.length as the measured length and d.offset as the place.
bool place_text(RunState& r, ScanResult& found, SlotRecords& w, TextDescriptor d, uint16_t id);
// True when candidate is the better version of the two. An empty held half
// (all zero) stands for a current version with stamp 0, which a previous
// version also fills.
bool prefers(const TextDescriptor& candidate, const TextDescriptor& held);

}  // namespace vuk
