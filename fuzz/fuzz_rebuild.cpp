// rebuild_text over arbitrary text bytes with arbitrary flags and keys.
// Layout of an input: 2 bytes flags, 1 byte half and key choice, then the
// text bytes (at most what the RecordBuffer holds).
#include <cstring>

#include "harness.h"
#include "run/run.h"
#include "write/links.h"
#include "write/repair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vuk;
  if (size < 4) return 0;
  MemoryPlatform platform;
  RunState r(platform);
  r.params = fuzz::scratch_params('r');
  uint8_t choice = data[2];
  if (choice & 0x02) r.params.old_key = {'o', 'l', 'd'};
  if (choice & 0x04) r.params.new_key = {'n', 'e', 'w'};
  r.last_text_id = (choice & 0x08) ? 250 : 0;
  r.id_table = {5, 7, 0x0102, 0xFFFF, 3, 0};
  build_renumber_map(r);
  r.record_buffer.assign(kRecordBufferSize + kRecordBufferSlack, 0xEE);  // stale bytes
  size_t n = std::min(size - 3, kRecordBufferSize);
  std::memcpy(r.record_buffer.data(), data + 3, n);
  TextDescriptor d;
  d.flags = static_cast<uint16_t>(data[0] | (data[1] << 8));
  d.length = static_cast<uint16_t>(n - 1);  // the last byte is the one that ended the text
  try {
    auto head = rebuild_text(r, d, choice & 1, (choice & 0x10) ? 0 : 42);
    if (head) {
      if (head->empty() || (*head)[0] != kOpener) __builtin_trap();
      if (d.length > kRecordBufferSize) __builtin_trap();
    }
  } catch (const RunEnded&) {
  }
  return 0;
}
