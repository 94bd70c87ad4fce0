#include "index/pass2.h"

#include "console/console.h"
#include "run/state.h"

namespace vuk {

void run_pass2(RunState& r) { show_pass_title(r, 2); }
void index_text(RunState&, int, size_t, size_t, uint16_t, const TextDescriptor&, uint8_t*) {}
int keyword_in_element(const unsigned char*, const uint8_t*, size_t, size_t) { return 0; }

}  // namespace vuk
