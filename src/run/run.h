// The spine: entry and run sequence.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "context/state.h"

namespace vuk {

// The whole program for the arguments after the program name. Returns the
// exit status: 0 for every run, 2 when not given exactly one argument (a
// usage line goes to standard error and nothing is touched).
int main_entry(RunState& r, const std::vector<std::string>& args);

// The passes and checks in order; returns to main_entry.
void run_sequence(RunState& r);

void reset_colours(RunState& r);
uint32_t make_copy_stamp();

// From r.params and r.argument_directory: the input-side paths, then the
// target locations made current, the header name and the workfile path.
void build_run_paths(RunState& r);

// The parameter file's path for the argument ("%s\VUK.RGD" or "%sVUK.RGD").
std::string param_file_path(const std::string& argument);
// last_text_id from the length of the target .TPT.
uint16_t last_id_from_tpt_length(int64_t length);

}  // namespace vuk
