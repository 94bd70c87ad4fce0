// A whole regeneration in-process over an arbitrary text file and tempsaved
// files in a scratch directory. Every question is answered yes, so the run
// goes as far as the data allows; it must always end through end_run.
#include <string>

#include "harness.h"
#include "run/run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vuk;
  fuzz::clear_scratch();
  auto parts = fuzz::split_input(data, size, 4);
  const std::string& dir = fuzz::scratch_dir();
  fuzz::write_bytes(dir + "/FZ.VUK", parts[0].data(), parts[0].size());
  static const char* names[] = {"/FZ._01", "/FZ.$01", "/FZ._02"};
  for (size_t i = 1; i < parts.size(); ++i) fuzz::write_bytes(dir + names[i - 1], parts[i].data(), parts[i].size());

  ParamBlock p = fuzz::scratch_params('r');
  if (!parts[0].empty()) p.repair_damaged = parts[0].back() & 1;
  std::vector<uint8_t> block(kParamBlockSize);
  encode_param_block(p, block.data());
  fuzz::write_bytes(dir + "/VUK.RGD", block.data(), block.size());

  MemoryPlatform platform;
  for (int i = 0; i < 64; ++i) platform.keys.push_back('y');
  RunState r(platform);
  if (main_entry(r, {dir}) != 0) __builtin_trap();
  if (r.outcome == RunOutcome::none) __builtin_trap();
  return 0;
}
