// Pass 1 over arbitrary text-file bytes: every slot record it leaves must
// describe bytes that lie inside the file.
#include <sys/stat.h>

#include "files/file_set.h"
#include "harness.h"
#include "run/run.h"
#include "scan/pass1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vuk;
  fuzz::clear_scratch();
  const std::string& dir = fuzz::scratch_dir();
  std::string text = dir + "/FZ.VUK";
  fuzz::write_bytes(text, data, size);

  MemoryPlatform platform;
  for (int i = 0; i < 16; ++i) platform.keys.push_back('y');
  RunState r(platform);
  r.params = fuzz::scratch_params('r');
  if (size > 0) r.params.repair_damaged = data[size - 1] & 1;
  r.argument_directory = dir;
  r.current_locations = r.params.source_locations;
  r.input_text_path = build_path(r, kRowText, 0);
  r.underscore_pattern = build_path(r, kRowUnderscore, kWildcardNumber);
  r.dollar_pattern = build_path(r, kRowDollar, kWildcardNumber);
  r.current_locations = r.params.target_locations;
  r.workfile_path = build_path(r, kRowWorkfile, 0);
  r.record_buffer.assign(kRecordBufferSize + kRecordBufferSlack, 0);
  r.workfile_handle = r.files.open(r.workfile_path, OpenMode::create);
  try {
    run_pass1(r);
  } catch (const RunEnded&) {
    return 0;
  }
  int64_t records = r.files.seek(r.workfile_handle, 0, kSeekEnd) / static_cast<int64_t>(kSlotRecordSize);
  r.files.seek(r.workfile_handle, 0, kSeekSet);
  if (records > r.text_count) __builtin_trap();
  for (int64_t k = 0; k < records; ++k) {
    uint8_t rec[kSlotRecordSize];
    if (r.files.read(r.workfile_handle, rec, sizeof rec) != sizeof rec) __builtin_trap();
    SlotRecord s = decode_slot(rec);
    for (const TextDescriptor* d : {&s.current, &s.previous}) {
      if (d->length == 0) continue;
      if (d->length > kMaxMeasuredLength) __builtin_trap();
      if (d->offset < 0 || static_cast<uint64_t>(d->offset) + d->length > size) __builtin_trap();
      if (data[d->offset] != kOpener) __builtin_trap();
    }
  }
  return 0;
}
