#include "scan/tempsaved.h"

#include "run/state.h"

namespace vuk {

void scan_tempsaved_kind(RunState&, const std::string&, uint16_t) {}
void restore_tempsaved(RunState&) {}

}  // namespace vuk
