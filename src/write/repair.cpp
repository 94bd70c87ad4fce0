#include "write/repair.h"

#include "run/state.h"

namespace vuk {

std::optional<std::vector<uint8_t>> rebuild_text(RunState&, TextDescriptor&, int, uint16_t) { return std::nullopt; }
bool check_head(std::vector<uint8_t>&) { return false; }
void repair_body(RunState&, TextDescriptor&) {}
size_t repair_group(RunState&, size_t s, TextDescriptor&) { return s; }

}  // namespace vuk
