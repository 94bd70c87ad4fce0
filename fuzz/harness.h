// Shared pieces of the fuzz targets: a private scratch directory reused by
// every input, run states set up over it, and the reading of the option
// bytes that lead some inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "console/memory_platform.h"
#include "context/state.h"
#include "format/format.h"

namespace vuk::fuzz {

// A directory of this process (on a memory file system where there is one),
// emptied before each input. Nothing outside it is touched.
const std::string& scratch_dir();
void clear_scratch();
void write_bytes(const std::string& path, const uint8_t* data, size_t size);
std::vector<uint8_t> read_bytes(const std::string& path);  // empty when absent
bool file_exists(const std::string& path);

// Traps (a finding) when cond is false.
inline void require(bool cond) {
  if (!cond) __builtin_trap();
}

// Whether the run of this input moves its file transfers on the file
// layer's threads: one input in four (chosen by its bytes, so that a finding
// repeats), since starting and stopping the threads halves the rate of the
// others; the rest make every transfer at once.
bool with_transfer_threads(const uint8_t* data, size_t size);
inline void choose_transfers(RunState& r, const uint8_t* data, size_t size) {
  r.files.faults.no_transfer_thread = !with_transfer_threads(data, size);
}

// A parameter block over the scratch directory, both sides with base name base.
ParamBlock scratch_params(char mode, const char* base = "FZ");
void set_base(LocationSet& s, const char* base);

// The access keys an option value selects: 0 none, 1 equal, 2 different,
// 3 old only, 4 new only, 5 differing in their last byte; others none.
void choose_keys(ParamBlock& p, unsigned choice);

// Splits data at the separator "\xF7\xF7\xF7\xF7" into at most max_parts pieces.
std::vector<std::vector<uint8_t>> split_input(const uint8_t* data, size_t size, size_t max_parts);

// A small sound textbase with base name TG (text file and index files, made
// once by a regeneration in the scratch directory): file name and bytes.
const std::vector<std::pair<std::string, std::vector<uint8_t>>>& prepared_target();

}  // namespace vuk::fuzz
