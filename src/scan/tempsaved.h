// Tempsaved texts: scanned in Pass 1, written back at the end of Pass 3.
#pragma once

#include <cstdint>
#include <string>

namespace vuk {

struct RunState;

void scan_tempsaved_kind(RunState& r, const std::string& pattern, uint16_t kind_flag);
void restore_tempsaved(RunState& r);

}  // namespace vuk
