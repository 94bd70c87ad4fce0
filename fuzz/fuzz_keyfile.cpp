// The keyword file loader over arbitrary .KEY bytes: it loads, or ends the
// run with a message; it never loops or reads out of bounds.
#include "files/file_set.h"
#include "harness.h"
#include "keywords/dictionary.h"
#include "run/run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vuk;
  fuzz::clear_scratch();
  const std::string& dir = fuzz::scratch_dir();
  fuzz::write_bytes(dir + "/FZ.KEY", data, size);
  MemoryPlatform platform;
  RunState r(platform);
  r.argument_directory = dir;
  r.configure(build_run_config(fuzz::scratch_params('a'), dir));
  if (size >= kFileHeaderSize) r.header_template = decode_file_header(data);
  try {
    load_keyword_file(r);
    const unsigned char probe[] = "Probe";
    lookup_keyword(r, probe, kLookupOnly);
  } catch (const RunEnded&) {
  }
  return 0;
}
