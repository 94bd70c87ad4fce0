#include "scan/slots.h"

#include "run/state.h"

namespace vuk {

int place_text(RunState&, TextDescriptor, uint16_t) { return 1; }
bool prefers(const TextDescriptor& c, const TextDescriptor& h) { return c.stamp > h.stamp; }

}  // namespace vuk
