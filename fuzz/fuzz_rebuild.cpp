// rebuild_text over arbitrary text bytes with arbitrary flags, both halves,
// every pairing of access keys, and the call the tempsaved restore makes
// (offset -1, new id 0, so the text's own id is renumbered).
//
// Layout of an input: 2 bytes flags, 1 byte choices, then the text bytes (at
// most what the RecordBuffer holds); the last byte is the one that ended the
// text. Choices: bit 0 previous half, bits 1-3 the keys (choose_keys), bit 4
// the restore's call, bit 5 texts numbered after 250.
//
// Each input is rebuilt twice, over RecordBuffers whose bytes after the text
// differ, and must give the same result: nothing after the text is read.
#include <cstring>

#include "harness.h"
#include "text/codes.h"
#include "run/run.h"
#include "write/links.h"
#include "write/repair.h"

namespace {

struct Outcome {
  bool ended = false;
  std::optional<std::vector<uint8_t>> head;
  std::vector<uint8_t> body;
  bool operator==(const Outcome&) const = default;
};

Outcome rebuild_once(const uint8_t* data, size_t size, uint8_t stale) {
  using namespace vuk;
  using fuzz::require;
  MemoryPlatform platform;
  RunState r(platform);
  r.params = fuzz::scratch_params('r');
  const uint8_t choice = data[2];
  const bool restore_call = choice & 0x10;
  fuzz::choose_keys(r.params, (choice >> 1) & 7);
  r.last_text_id = (choice & 0x20) ? 250 : 0;
  r.id_table = {5, 7, 0x0102, 0xFFFF, 3, 0};
  build_renumber_map(r);
  r.record_buffer.assign(kRecordBufferSize + kRecordBufferSlack, stale);
  const size_t n = std::min(size - 3, kRecordBufferSize);
  std::memcpy(r.record_buffer.data(), data + 3, n);
  TextDescriptor d;
  d.flags = static_cast<uint16_t>(data[0] | (data[1] << 8));
  d.length = static_cast<uint16_t>(n - 1);
  int half = choice & 1;
  uint16_t new_id = 42;
  if (restore_call) {
    d.offset = -1;
    d.flags = static_cast<uint16_t>(kFlagHasLinks | (d.flags & (kFlagDamaged | kFlagKeywordsDamaged)));
    half = 0;
    new_id = 0;
  }
  Outcome out;
  try {
    out.head = rebuild_text(r, d, half, new_id);
  } catch (const RunEnded&) {
    out.ended = true;
    return out;
  }
  if (out.head) {
    const std::vector<uint8_t>& h = *out.head;
    require(h.size() >= 5 && h[0] == kOpener && h.back() == kCloser);
    require(h[1] == (half == 0 ? kCodeCurrent : kCodePrevious));
    if (!restore_call) require(get_u16(h.data() + 2) == 42);
    require(d.length <= kRecordBufferSize);
    out.body.assign(r.record_buffer.begin(), r.record_buffer.begin() + d.length);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Outcome a = rebuild_once(data, size, 0xEE);
  Outcome b = rebuild_once(data, size, 0x00);
  vuk::fuzz::require(a == b);
  return 0;
}
