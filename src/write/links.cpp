#include "write/links.h"

#include "run/state.h"

namespace vuk {

void build_renumber_map(RunState&) {}
void renumber_id(RunState&, uint8_t*) {}
void renumber_links(RunState&, size_t) {}
void insert_marker(RunState&, std::vector<uint8_t>&, size_t, const char*, bool) {}
void remove_duplicate_keywords(std::vector<uint8_t>&, size_t) {}

}  // namespace vuk
