// Disk-space policy before Pass 2 and Pass 3.
#pragma once

#include <cstdint>
#include <string>

namespace vuk {

struct RunState;

// Pass 1's estimate of the bytes the texts it found take, with the 4 bytes a
// text that both checks reckon with.
uint32_t estimate_with_index(uint16_t found, uint32_t estimate);
// Before Pass 2, for the texts Pass 1 found; estimate: estimate_with_index.
void check_space_before_pass2(RunState& r, uint16_t found, uint32_t estimate);
// Before Pass 3, for the texts Pass 2 indexed; estimate as before Pass 2.
void check_space_before_pass3(RunState& r, uint32_t estimate, uint16_t indexed);
// Asks whether to delete the backup, and deletes it on yes, only when it lies
// on the drive of drive_dir (a host directory) and its length added to
// `available` reaches `needed`. True when the backup was deleted.
bool offer_backup_deletion(RunState& r, const std::string& drive_dir, int64_t available, int64_t needed);

}  // namespace vuk
