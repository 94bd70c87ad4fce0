// The 18-byte FileHeader of every textbase file, and the checks on input files.
#pragma once

#include <cstdint>

#include "format/format.h"
#include "host/file_layer.h"

namespace vuk {

struct RunState;

// The input text file's header, as the first check_input_file of a run read
// it: the tempsaved files are checked against it.
struct InputHeader {
  FileHeader header;
  bool read = false;
};

// header_template with type_word, written with write_all.
void write_header(RunState& r, int handle, uint16_t type_word);
// create_file, then the row's header; -1 when the file cannot be created.
int create_with_header(RunState& r, int row, int16_t number);
// Reads 18 bytes and compares them with header_template and the expected
// type word. On a mismatch shows "Warning: possible error in input file",
// closes the handle and returns false.
bool verify_header(RunState& r, int handle, uint16_t expected_type);
// open_file_or_fail and verify_header, retried after each acknowledged
// warning; gives up with the file-system message after three tries.
int open_verified_retry(RunState& r, int row, OpenMode mode, int16_t number);
// Modes other than 'r', at entry: the target text file's header becomes header_template.
void check_target_text_file(RunState& r);
// The checks before a file is scanned; returns 18 with the file positioned
// there. The first file checked is the input text file, whose header input
// takes.
int64_t check_input_file(RunState& r, InputHeader& input, int handle);

}  // namespace vuk
