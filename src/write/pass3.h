// Pass 3: writes every text with its new head and the text pointer file.
#pragma once

#include <cstdint>

#include "format/format.h"

namespace vuk {

struct RunState;

// The whole pass; in mode 'r' it ends with the write-back of the tempsaved texts.
void run_pass3(RunState& r);
// Where to end a body in the RecordBuffer that must be at most n bytes long
// without splitting an embedded group that opens in its last 39 bytes.
uint16_t cut_point(RunState& r, uint16_t n);

}  // namespace vuk
