// Shared pieces of the fuzz targets: a private scratch directory reused by
// every input, and a run state set up over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console/memory_platform.h"
#include "files/format.h"
#include "run/state.h"

namespace vuk::fuzz {

// A directory of this process, emptied before each input.
const std::string& scratch_dir();
void clear_scratch();
void write_bytes(const std::string& path, const uint8_t* data, size_t size);

// A parameter block over the scratch directory, base name FZ.
ParamBlock scratch_params(char mode);

// Splits data at the separator "\xF7\xF7\xF7\xF7" into at most max_parts pieces.
std::vector<std::vector<uint8_t>> split_input(const uint8_t* data, size_t size, size_t max_parts);

}  // namespace vuk::fuzz
