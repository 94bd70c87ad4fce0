#include "scan/pass1.h"

#include "console/console.h"
#include "run/state.h"
#include "text/text.h"

namespace vuk {

uint16_t id_capacity_after(uint16_t last_text_id) {
  uint32_t x = last_text_id;
  uint16_t count = 0;
  while (x < 32766) {
    x = next_valid_id(static_cast<uint16_t>(x));
    ++count;
  }
  return count;
}

void run_pass1(RunState& r) { show_pass_title(r, 1); }
int scan_texts(RunState&, int, int64_t, uint16_t) { return 1; }

}  // namespace vuk
