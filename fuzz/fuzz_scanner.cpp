// Pass 1 over arbitrary text-file bytes: every slot record it leaves must
// describe bytes that lie inside the file, and the texts found must not
// depend on how many bytes the scanner reads at a time.
#include <cstring>

#include "context/end.h"
#include "files/file_set.h"
#include "files/header.h"
#include "harness.h"
#include "text/codes.h"
#include "run/run.h"
#include "scan/pass1.h"
#include "workfile/slot_records.h"

namespace {

using namespace vuk;
using fuzz::require;

void set_up(RunState& r, SlotRecords& w, bool repair) {
  const std::string& dir = fuzz::scratch_dir();
  ParamBlock params = fuzz::scratch_params('a');  // no tempsaved files
  params.repair_damaged = repair;
  r.argument_directory = dir;
  r.configure(build_run_config(params, dir));
  r.header_template = header_template_of(r.config());
  r.record_buffer.assign(kRecordBufferSize + kRecordBufferSlack, 0);
  w.handle = r.files.open(r.config().workfile_path, OpenMode::create);
  require(w.handle >= 0);
}

// What a scan leaves behind that must not depend on the window. The defaulted comparison covers
// each field, so one added here is compared without further code.
struct Scan {
  bool ended = false;
  std::vector<uint8_t> workfile;
  std::vector<uint16_t> id_table;
  uint16_t texts = 0, damaged = 0, tools = 0;
  bool operator==(const Scan&) const = default;
};

Scan take(RunState& r, const ScanResult& found, SlotRecords& w, bool ended) {
  Scan s;
  s.ended = ended;
  int64_t n = r.files.seek(w.handle, 0, kSeekEnd);
  r.files.seek(w.handle, 0, kSeekSet);
  s.workfile.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
  if (!s.workfile.empty()) require(r.files.read(w.handle, s.workfile.data(), s.workfile.size()) == s.workfile.size());
  s.id_table = found.id_table;
  s.texts = found.text_count;
  s.damaged = found.damaged_count;
  s.tools = found.tool_count;
  r.files.close_all();
  return s;
}

// scan_texts from the records start, reading window bytes at a time, its
// windows walked ahead as prewalk says.
Scan scan_with_window(bool repair, size_t window, const uint8_t* data, size_t size, PreWalk prewalk) {
  MemoryPlatform platform;
  for (int i = 0; i < 16; ++i) platform.keys.push_back('y');
  RunState r(platform);
  r.prewalk = prewalk;
  fuzz::choose_transfers(r, data, size);
  SlotRecords w;
  set_up(r, w, repair);
  ScanResult found;
  open_slot_table(r, found);
  bool ended = false;
  try {
    int h = open_source_text(r);
    check_input_file(r, found.input, h);
    int64_t start = (found.input.header.type_word >> 8) < 2 ? kRecordsOffsetV1 : kRecordsOffsetV2;
    scan_texts(r, found, w, h, start, 0, window);
  } catch (const RunEnded&) {
    ended = true;
  }
  return take(r, found, w, ended);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::clear_scratch();
  fuzz::write_bytes(fuzz::scratch_dir() + "/FZ.VUK", data, size);
  const bool repair = size > 0 && (data[size - 1] & 1);

  MemoryPlatform platform;
  for (int i = 0; i < 16; ++i) platform.keys.push_back('y');
  RunState r(platform);
  fuzz::choose_transfers(r, data, size);
  SlotRecords w;
  set_up(r, w, repair);
  ScanResult found;
  bool ended = false;
  try {
    run_pass1(r, w, found);
  } catch (const RunEnded&) {
    ended = true;
  }
  if (!ended) {
    int64_t records = r.files.seek(w.handle, 0, kSeekEnd) / static_cast<int64_t>(kSlotRecordSize);
    r.files.seek(w.handle, 0, kSeekSet);
    require(records == found.text_count);
    for (int64_t k = 0; k < records; ++k) {
      uint8_t rec[kSlotRecordSize];
      require(r.files.read(w.handle, rec, sizeof rec) == sizeof rec);
      SlotRecord s = decode_slot(rec);
      for (const TextDescriptor* d : {&s.current, &s.previous}) {
        if (d->length == 0) continue;
        require(d->length <= kMaxMeasuredLength);
        require(d->offset >= 0 && static_cast<uint64_t>(d->offset) + d->length <= size);
        require(data[d->offset] == kOpener);
      }
    }
  }
  r.files.close_all();

  // The same scan read in small windows, each walked as it comes, finds
  // the same texts as one whose windows were walked ahead.
  size_t window = std::max<size_t>(size / 128, 1 + (size > 1 ? data[size / 2] % 97 : 0));
  const PreWalk ahead = size > 2 && (data[size / 3] & 1) ? PreWalk::at_once : PreWalk::automatic;
  Scan whole = scan_with_window(repair, kScanWindow, data, size, ahead);
  Scan pieces = scan_with_window(repair, window, data, size, PreWalk::off);
  require(whole == pieces);
  require(whole == scan_with_window(repair, window, data, size, PreWalk::at_once));
  return 0;
}
