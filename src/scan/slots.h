// Text slot records: admission of each text Pass 1 finds, slot assignment,
// the merging of copies, the counters and the space estimate.
#pragma once

#include <cstdint>

#include "files/format.h"

namespace vuk {

struct RunState;

// 1 to go on, 0 when every slot is taken and the text found no place.
int place_text(RunState& r, TextDescriptor d, uint16_t id);
// True when candidate is the better version of the two.
bool prefers(const TextDescriptor& candidate, const TextDescriptor& held);

}  // namespace vuk
