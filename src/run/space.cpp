#include "run/space.h"

#include "run/state.h"

namespace vuk {

void check_space_before_pass2(RunState& r) { r.space_estimate += 4u * r.text_count; }
void check_space_before_pass3(RunState&) {}
bool offer_backup_deletion(RunState&, int64_t, int64_t) { return false; }

}  // namespace vuk
