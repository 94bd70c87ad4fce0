// Disk-space policy before Pass 2 and Pass 3.
#pragma once

#include <cstdint>

namespace vuk {

struct RunState;

void check_space_before_pass2(RunState& r);
void check_space_before_pass3(RunState& r);
// True when the backup was deleted.
bool offer_backup_deletion(RunState& r, int64_t available, int64_t needed);

}  // namespace vuk
