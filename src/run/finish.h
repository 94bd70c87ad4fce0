// The finish of a regeneration: backup, removal of stale files, renaming.
#pragma once

#include <string>

#include "format/format.h"

namespace vuk {

struct RunState;

void finish_regeneration(RunState& r);
void remove_stale_files(RunState& r, const std::string& pattern);
void rename_new_files(RunState& r, const std::string& pattern, const std::string& new_base,
                      const FileHeader& reference);

}  // namespace vuk
