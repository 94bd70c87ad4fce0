// Pass 3: writes every text with its new head and the text pointer file.
#pragma once

#include <cstdint>

#include "format/format.h"

namespace vuk {

struct RunState;

// The whole pass; in mode 'r' it ends with the write-back of the tempsaved texts.
void run_pass3(RunState& r);
// Rebuilds one version (in the RecordBuffer, d.length + 1 bytes), appends
// it to the output text file (head, body, four 0x00) and fills its fields of
// the .TPT staging entry. A dropped version leaves them zero.
void write_text(RunState& r, int out_handle, int half, TextDescriptor d, TextPointerEntry& entry,
                uint16_t new_id);
// Where to end a body in the RecordBuffer that must be at most n bytes long
// without splitting an embedded group that opens in its last 39 bytes.
uint16_t cut_point(RunState& r, uint16_t n);

}  // namespace vuk
