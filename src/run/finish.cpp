#include "run/finish.h"

#include "run/state.h"

namespace vuk {

void finish_regeneration(RunState&) {}
void remove_stale_files(RunState&, const std::string&) {}
void rename_new_files(RunState&, const std::string&, const std::string&, const FileHeader&) {}

}  // namespace vuk
