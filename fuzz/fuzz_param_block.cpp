// The parameter block: any 370 bytes (or fewer) decode, re-encode to the
// same bytes, and give names that path building and the temporary base name
// handle without fault.
#include <cstring>

#include "console/memory_platform.h"
#include "context/state.h"
#include "files/file_set.h"
#include "format/format.h"
#include "run/run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t block[vuk::kParamBlockSize] = {};
  std::memcpy(block, data, std::min(size, sizeof block));
  vuk::ParamBlock p = vuk::decode_param_block(block);
  uint8_t again[vuk::kParamBlockSize];
  vuk::encode_param_block(p, again);
  if (std::memcmp(block, again, vuk::param_offsets::colours + vuk::kColourCount) != 0) __builtin_trap();

  for (const vuk::LocationSet* set : {&p.source_locations, &p.target_locations}) {
    vuk::LocationSet s = *set;
    for (int row = 0; row < vuk::kFileRows; ++row) {
      for (int16_t number : {0, -1, 37, 1295}) (void)vuk::build_path(s, row, number);
    }
    vuk::make_temporary_base_name(s.base_name);
    std::string base = vuk::base_name_of(s.base_name);
    if (base.empty() || base.back() != '$' || base.size() > 8) __builtin_trap();
  }
  return 0;
}
