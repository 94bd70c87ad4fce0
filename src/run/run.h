// The spine: entry, run sequence and the single way out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "run/state.h"

namespace vuk {

// The whole program for the arguments after the program name. Returns the
// exit status: 0 for every run, 2 when not given exactly one argument (a
// usage line goes to standard error and nothing is touched).
int main_entry(RunState& r, const std::vector<std::string>& args);

// The passes and checks in order; returns to main_entry.
void run_sequence(RunState& r);

// Closes and deletes the workfile, restores the screen under the progress
// box, and unwinds to main_entry (which exits with status 0).
[[noreturn]] void end_run(RunState& r, RunOutcome why);
// Shows message in the notice box, then end_run.
[[noreturn]] void fatal_error(RunState& r, const char* message);
[[noreturn]] void fail_disk_write(RunState& r);
[[noreturn]] void fail_no_memory(RunState& r);

// Opens input_text_path read-only; fatal "Can't open input text file." on failure.
int open_source_text(RunState& r);
void reset_colours(RunState& r);
uint32_t make_copy_stamp();

// From r.params and r.argument_directory: the input-side paths, then the
// target locations made current, the header name and the workfile path.
void build_run_paths(RunState& r);

// The parameter file's path for the argument ("%s\VUK.RGD" or "%sVUK.RGD").
std::string param_file_path(const std::string& argument);
// The temporary base name of mode 'r' written into a base_name field: the
// characters before the first NUL or space (at most 8) cut to seven, then '$'.
void make_temporary_base_name(std::array<uint8_t, kBaseNameFieldSize>& base_name);
// last_text_id from the length of the target .TPT.
uint16_t last_id_from_tpt_length(int64_t length);

}  // namespace vuk
