#include "write/pass3.h"

#include "console/console.h"
#include "run/state.h"

namespace vuk {

void run_pass3(RunState& r) { show_pass_title(r, 3); }
void write_text(RunState&, int, int, TextDescriptor, TextPointerEntry&, uint16_t) {}
uint16_t cut_point(RunState&, uint16_t n) { return n; }

}  // namespace vuk
