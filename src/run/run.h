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

uint32_t make_copy_stamp();

// The run's config from the parameter block and the argument directory the
// command line named: the temporary set of mode 'r' and every path.
RunConfig build_run_config(const ParamBlock& params, const std::string& argument_directory);
// The header of the run's files before their copy stamp is drawn: the
// target's base name as the header's name.
FileHeader header_template_of(const RunConfig& config);

// The parameter file's path for the argument ("%s\VUK.RGD" or "%sVUK.RGD").
std::string param_file_path(const std::string& argument);
// last_text_id from the length of the target .TPT.
uint16_t last_id_from_tpt_length(int64_t length);

}  // namespace vuk
