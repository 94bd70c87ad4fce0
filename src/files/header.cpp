#include "files/header.h"

#include "files/file_set.h"
#include "run/run.h"
#include "run/state.h"

namespace vuk {

void write_header(RunState& r, int handle, uint16_t type_word) {
  FileHeader h = r.header_template;
  h.type_word = type_word;
  uint8_t bytes[kFileHeaderSize];
  encode_file_header(h, bytes);
  write_all(r, handle, bytes, sizeof bytes);
}

int create_with_header(RunState& r, int row, int16_t number) {
  int h = create_file(r, row, number);
  if (h < 0) return -1;
  write_header(r, h, kFileSetTable[static_cast<size_t>(row)].header_type);
  return h;
}

bool verify_header(RunState&, int, uint16_t) { return true; }
int open_verified_retry(RunState& r, int row, OpenMode mode, int16_t number) {
  return open_file_or_fail(r, row, mode, number);
}
void check_target_text_file(RunState&) {}
int64_t check_input_file(RunState& r, int handle) {
  uint8_t bytes[kFileHeaderSize] = {};
  r.files.seek(handle, 0, kSeekSet);
  r.files.read(handle, bytes, sizeof bytes);
  if (r.first_header_check) {
    r.first_header_check = false;
    r.input_header = decode_file_header(bytes);
  }
  r.files.seek(handle, kFileHeaderSize, kSeekSet);
  return kFileHeaderSize;
}

}  // namespace vuk
