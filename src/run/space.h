// Disk-space policy before Pass 2 and Pass 3.
#pragma once

#include <cstdint>
#include <string>

namespace vuk {

struct RunState;

// Before Pass 2, for the texts Pass 1 found (r.text_count).
void check_space_before_pass2(RunState& r);
// Before Pass 3, for the texts Pass 2 indexed.
void check_space_before_pass3(RunState& r, uint16_t indexed);
// Asks whether to delete the backup, and deletes it on yes, only when it lies
// on the drive of drive_dir (a host directory) and its length added to
// `available` reaches `needed`. True when the backup was deleted.
bool offer_backup_deletion(RunState& r, const std::string& drive_dir, int64_t available, int64_t needed);

}  // namespace vuk
